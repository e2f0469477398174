#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quenlet {

// What an echo pinger knows about one echo request or one reply: its sequence number, the address it went
// to or came from, its ICMP size in bytes, how it ended, and the round-trip time when a reply matched it.
struct EchoSummary {
    enum class Status { Sent, Replied, TimedOut, NotSent, Unexpected };

    std::uint16_t sequenceNumber = 0;
    std::string address;
    std::size_t size = 0;
    Status status = Status::Sent;
    std::optional<std::chrono::nanoseconds> roundTrip;

    // One readable line, e.g. "#3 127.0.0.1 64 bytes replied in 0.041 ms".
    std::string description() const;
};

}  // namespace quenlet
