/*
 * Sets up a private network namespace for the calling thread. It unshares the network namespace,
 * brings loopback up, and writes three ICMP sysctls from the struct's flags. It can also drop
 * CAP_NET_RAW. Helpers report failure as a non-empty string, with errno's text where a system call
 * failed. Two static helpers check whether unsharing works here and count the rows of a
 * /proc/self/net table.
 */
#include "support/ScratchNamespace.h"

#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace quenlet::test {
namespace {

// Must be called straight after the failing call, before anything else can change errno.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string writeSetting(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
    out.flush();
    // The stream's state after the flush shows a failed open or a failed write; success gives an
    // empty string.
    return out ? std::string() : "cannot write " + path;
}

std::string bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("socket");
    ifreq request{};
    // The zero-initialised request keeps the name null-terminated after copying at most IFNAMSIZ-1
    // characters.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string problem;
    // Reads the current flags first so that setting IFF_UP keeps every other flag of the
    // interface.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        problem = failure("SIOCGIFFLAGS lo");
    } else {
        request.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) problem = failure("SIOCSIFFLAGS lo");
    }
    ::close(fd);
    return problem;
}

std::string dropNetRaw() {
    // Version 3 uses two data words; pid 0 in the header means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return failure("capget");
    // CAP_NET_RAW is below 32, so its bit lives in the first data word. It is cleared from the
    // effective, permitted and inheritable sets, and losing it from permitted cannot be undone by
    // this thread.
    const auto bit = 1u << CAP_NET_RAW;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    if (::syscall(SYS_capset, &header, data) != 0) return failure("capset");
    return {};
}

}  // namespace

std::string ScratchNamespace::enter() const {
    if (::unshare(CLONE_NEWNET) != 0) return failure("unshare(CLONE_NEWNET)");
    // A braced list is evaluated in order, so all four steps run before any result is checked; the
    // first non-empty problem is returned. "0 2147483647" lets every group open datagram ICMP
    // sockets, while "1 0" is a range whose low end is above its high end and so covers no group.
    for (const auto& problem : {
             bringLoopbackUp(),
             writeSetting("/proc/sys/net/ipv4/ping_group_range", datagramSocketsAllowed ? "0 2147483647" : "1 0"),
             writeSetting("/proc/sys/net/ipv4/icmp_echo_ignore_all", echoIgnoredV4 ? "1" : "0"),
             writeSetting("/proc/sys/net/ipv6/icmp/echo_ignore_all", echoIgnoredV6 ? "1" : "0"),
         }) {
        if (!problem.empty()) return problem;
    }
    // The capability is dropped only after every setting has been written.
    return rawSocketsAllowed ? std::string() : dropNetRaw();
}

std::optional<std::string> ScratchNamespace::unavailable() {
    std::optional<std::string> why;
    // Unsharing on a separate thread leaves the caller's namespace untouched, and join makes the
    // thread's write to why visible here.
    std::thread probe([&] {
        if (::unshare(CLONE_NEWNET) != 0) why = failure("cannot make a network namespace (needs CAP_SYS_ADMIN)");
    });
    probe.join();
    return why;
}

int ScratchNamespace::socketsListed(const std::string& table) {
    std::ifstream in("/proc/self/net/" + table);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    // An unreadable table gives 0, since no line is read.
    return lines > 0 ? lines - 1 : 0;  // less the heading
}

}  // namespace quenlet::test
