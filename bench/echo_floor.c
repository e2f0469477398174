/* The floor of the echo benchmarks: a minimal single-threaded epoll echo server, with no script, no Base64 and
 * no allocation on the way. It listens on 127.0.0.1 (port 0: the system's choice), prints "LISTENING <port>",
 * and sends back every byte each connection sends. A connection whose echo the peer does not take yet is not
 * read until it does, so memory stays bounded. bench/tcp_vs_node.py builds it with the system's C compiler.
 *
 *     cc -O2 -o echo_floor bench/echo_floor.c && ./echo_floor
 */
#define _GNU_SOURCE /* accept4 */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#define BLOCK (64 * 1024)
#define EVENTS 256

struct conn {
    int fd;
    size_t pending; /* bytes of buf not yet sent back */
    size_t sent;
    char buf[BLOCK];
};

static int epfd;

static void drop(struct conn *c) {
    close(c->fd); /* also leaves the epoll set */
    free(c);
}

/* Sends what is pending; answers 0 when all of it went, 1 when the peer must take some first, -1 on error. */
static int flush(struct conn *c) {
    while (c->sent < c->pending) {
        ssize_t n = send(c->fd, c->buf + c->sent, c->pending - c->sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
        }
        c->sent += (size_t)n;
    }
    c->pending = c->sent = 0;
    return 0;
}

static void watch(struct conn *c, unsigned events, int op) {
    struct epoll_event ev = {.events = events, .data.ptr = c};
    epoll_ctl(epfd, op, c->fd, &ev);
}

static void serve(struct conn *c, unsigned events) {
    if (c->pending) {
        int r = flush(c);
        if (r < 0) return drop(c);
        if (r > 0) return;
        watch(c, EPOLLIN, EPOLL_CTL_MOD); /* all sent: read again */
    }
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    for (;;) {
        ssize_t n = recv(c->fd, c->buf, BLOCK, 0);
        if (n == 0) return drop(c);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return drop(c);
        }
        c->pending = (size_t)n;
        int r = flush(c);
        if (r < 0) return drop(c);
        if (r > 0) return watch(c, EPOLLOUT, EPOLL_CTL_MOD); /* wait for the peer before reading more */
    }
}

int main(void) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t len = sizeof addr;
    if (lfd < 0 || bind(lfd, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(lfd, 4096) < 0 ||
        getsockname(lfd, (struct sockaddr *)&addr, &len) < 0) {
        perror("echo_floor: listen");
        return 1;
    }
    epfd = epoll_create1(0);
    struct epoll_event lev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &lev);
    printf("LISTENING %d\n", ntohs(addr.sin_port));
    fflush(stdout);

    struct epoll_event events[EVENTS];
    for (;;) {
        int n = epoll_wait(epfd, events, EVENTS, -1);
        if (n < 0 && errno != EINTR) return 1;
        for (int i = 0; i < n; i++) {
            if (events[i].data.ptr) {
                serve(events[i].data.ptr, events[i].events);
                continue;
            }
            int fd;
            while ((fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                struct conn *c = malloc(sizeof *c);
                if (!c) {
                    close(fd);
                    continue;
                }
                c->fd = fd;
                c->pending = c->sent = 0;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                watch(c, EPOLLIN, EPOLL_CTL_ADD);
            }
        }
    }
}
