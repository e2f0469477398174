/*
 * Encodes echo requests and decodes replies over fixed 64-byte messages: an 8-byte header followed
 * by a constant payload. request fills in the type, identifier, sequence and payload, plus the
 * checksum over IPv4. parseReply strips an optional IPv4 header, filters by ICMP type and code,
 * and judges a reply intact by comparing its size, payload and checksum with what request
 * produces.
 */
#include "platform/icmp/EchoCodec.h"

#include <netinet/in.h>

#include <algorithm>

namespace quenlet {
namespace {

// Recognisable payload bytes; a reply must carry them back unchanged.
constexpr std::array<std::uint8_t, EchoCodec::payloadSize> kPayload = [] {
    std::array<std::uint8_t, EchoCodec::payloadSize> bytes{};
    // Byte i is 0x20 + i, so the 56 payload bytes run from 0x20 to 0x57.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x20 + i);
    return bytes;
}();

constexpr std::size_t kMinimumIpHeader = 20;

std::uint16_t readBigEndian(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

void writeBigEndian(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

}  // namespace

// Adds the bytes as 16-bit big-endian words into 32 bits. An odd last byte is taken as a high byte
// with a zero low byte. Carries are then folded back into 16 bits and the sum is complemented. For
// example, the single word 0x0001 gives 0xFFFE.
std::uint16_t EchoCodec::checksum(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    const std::size_t length = bytes.size();
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += readBigEndian(&bytes[i]);
    if (length % 2) sum += bytes[length - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

EchoCodec::Request EchoCodec::request(Family family, std::uint16_t identifier, std::uint16_t sequence) {
    Request packet{};
    packet[0] = family == Family::V6 ? echoRequestV6 : echoRequestV4;
    writeBigEndian(&packet[4], identifier);
    writeBigEndian(&packet[6], sequence);
    std::copy(kPayload.begin(), kPayload.end(), packet.begin() + headerSize);
    // The packet starts zeroed, so the checksum field is 0 while the checksum is computed over the
    // whole packet.
    if (family == Family::V4) writeBigEndian(&packet[2], checksum(packet));
    return packet;
}

std::optional<EchoCodec::Reply> EchoCodec::parseReply(std::span<const std::uint8_t> datagram, Family family,
                                                      bool withIpHeader, std::size_t truncated) {
    std::span<const std::uint8_t> message = datagram;
    if (withIpHeader) {
        if (message.size() < kMinimumIpHeader || (message[0] >> 4) != 4) return std::nullopt;
        // IHL counts 32-bit words: 5 gives 20 bytes and 15 gives 60. Lengths below 20 or beyond
        // the datagram are rejected.
        const std::size_t headerLength = static_cast<std::size_t>(message[0] & 0x0f) * 4;
        if (headerLength < kMinimumIpHeader || headerLength > message.size() || message[9] != IPPROTO_ICMP)
            return std::nullopt;
        message = message.subspan(headerLength);
    }
    if (message.size() < headerSize) return std::nullopt;
    // Requests (our own, seen on loopback) and every other ICMP message are not replies.
    if (message[0] != (family == Family::V6 ? echoReplyV6 : echoReplyV4) || message[1] != 0) return std::nullopt;

    Reply reply;
    reply.identifier = readBigEndian(&message[4]);
    reply.sequence = readBigEndian(&message[6]);
    // Unread bytes count toward the size. For example, a 64-byte read of a 100-byte message with
    // `truncated` 36 reports 100.
    reply.size = message.size() + truncated;
    // A message that carries its correct checksum sums to 0 including that field, so the whole
    // message is checked as received.
    reply.intact = truncated == 0 && message.size() == requestSize &&
                   std::equal(kPayload.begin(), kPayload.end(), message.begin() + headerSize) &&
                   (family == Family::V6 || checksum(message) == 0);
    return reply;
}

}  // namespace quenlet
