#pragma once

#include <optional>
#include <string>

namespace quenlet::test {

// A network namespace of the test's own, entered by the calling thread: only its loopback interface, up,
// with the ICMP settings a case asks for. Threads started afterwards from this thread live in it too, so
// enter it before anything starts the worker pool (in a death-test child, which is a fresh process).
struct ScratchNamespace {
    bool datagramSocketsAllowed = false;  // net.ipv4.ping_group_range covers our group
    bool rawSocketsAllowed = true;        // false drops CAP_NET_RAW from this thread
    bool echoIgnoredV4 = false;           // net.ipv4.icmp_echo_ignore_all
    bool echoIgnoredV6 = false;           // net.ipv6.icmp.echo_ignore_all

    // Empty on success, else what went wrong.
    std::string enter() const;

    // Why this process cannot make namespaces, or nothing when it can (tried on a throw-away thread).
    static std::optional<std::string> unavailable();

    // The count of sockets listed in a /proc/net table of the current namespace (e.g. "icmp", "raw6").
    static int socketsListed(const std::string& table);
};

}  // namespace quenlet::test
