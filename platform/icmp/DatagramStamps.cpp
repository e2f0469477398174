/*
 * Reads a datagram together with the kernel's receive time through recvmsg and its control
 * messages. It also reads the wall clock on the same timespec scale, so a send time and a receive
 * stamp can be subtracted from each other.
 */
#include "platform/icmp/DatagramStamps.h"

#include <sys/uio.h>
#include <time.h>

#include <cstring>

namespace quenlet {
namespace {

std::chrono::nanoseconds fromTimespec(const timespec& at) {
    return std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
}

}  // namespace

void DatagramStamps::enable(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

DatagramStamps::Received DatagramStamps::receive(int fd, std::span<std::uint8_t> buffer, int flags, sockaddr* sender,
                                                 socklen_t senderCapacity) {
    // Sized for one timespec control message, and aligned so the CMSG macros can walk it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec data{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = sender;
    // With no sender, a name length of 0 lets the kernel write no address.
    message.msg_namelen = sender ? senderCapacity : 0;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    Received received;
    received.length = ::recvmsg(fd, &message, flags);
    if (received.length < 0) return received;
    // The kernel has replaced msg_namelen with the length of the address it wrote.
    received.senderLength = message.msg_namelen;
    // Walks every control message. Should several stamps arrive, the last one is kept.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec at{};
            std::memcpy(&at, CMSG_DATA(c), sizeof at);
            received.stamp = fromTimespec(at);
        }
    }
    return received;
}

std::chrono::nanoseconds DatagramStamps::wallClockNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return fromTimespec(now);
}

}  // namespace quenlet
