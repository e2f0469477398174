#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace quenlet {

// The kernel's receive stamps of datagrams (SO_TIMESTAMPNS): a round-trip time taken from them leaves out
// the time it takes to wake the reader. Stamps are on the wall clock, so a send time to compare with them
// comes from wallClockNow().
class DatagramStamps {
public:
    struct Received {
        ssize_t length = -1;  // as recvmsg(): -1 with errno set on failure
        socklen_t senderLength = 0;
        std::optional<std::chrono::nanoseconds> stamp;  // when the socket stamps and the kernel sent one
    };

    // Asks the kernel to stamp every datagram the socket receives. Best effort: without stamps receive()
    // reports none.
    static void enable(int fd);

    // Reads one datagram with recvmsg() (asio's receive operations do not hand over ancillary data). The
    // sender's address goes to `sender` when given, `senderCapacity` bytes at most.
    static Received receive(int fd, std::span<std::uint8_t> buffer, int flags, sockaddr* sender = nullptr,
                            socklen_t senderCapacity = 0);

    static std::chrono::nanoseconds wallClockNow();
};

}  // namespace quenlet
