/*
 * Renders an echo summary as one readable line: sequence number, address (or "?" when empty), byte
 * size, status word and, when a round trip was measured, its time in milliseconds.
 */
#include "platform/icmp/EchoSummary.h"

#include <cstdio>

namespace quenlet {
namespace {

const char* statusText(EchoSummary::Status status) {
    switch (status) {
        case EchoSummary::Status::Sent: return "sent";
        case EchoSummary::Status::Replied: return "replied";
        case EchoSummary::Status::TimedOut: return "timed out";
        case EchoSummary::Status::NotSent: return "not sent";
        case EchoSummary::Status::Unexpected: return "unexpected";
    }
    // Fallback for a value outside the listed enumerators.
    return "sent";
}

}  // namespace

std::string EchoSummary::description() const {
    std::string text = "#" + std::to_string(sequenceNumber) + " " + (address.empty() ? "?" : address) + " " +
                       std::to_string(size) + " bytes " + statusText(status);
    if (roundTrip) {
        char rtt[48];
        // For example, 41000 ns becomes 0.041 ms, printed with three decimals.
        std::snprintf(rtt, sizeof rtt, " in %.3f ms", std::chrono::duration<double, std::milli>(*roundTrip).count());
        text += rtt;
    }
    return text;
}

}  // namespace quenlet
