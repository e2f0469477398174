#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quenlet {

// The bytes of ICMP echo: builds the requests an echo pinger sends and reads the datagrams it receives.
// Pure: no sockets, no clocks, nothing kept between calls. A received datagram is untrusted input, read
// only within the length given.
class EchoCodec {
public:
    enum class Family { V4, V6 };

    static constexpr std::size_t headerSize = 8;
    static constexpr std::size_t payloadSize = 56;
    static constexpr std::size_t requestSize = headerSize + payloadSize;
    static constexpr std::uint8_t echoRequestV4 = 8, echoReplyV4 = 0;
    static constexpr std::uint8_t echoRequestV6 = 128, echoReplyV6 = 129;

    using Request = std::array<std::uint8_t, requestSize>;

    // An echo reply as found in a datagram.
    struct Reply {
        std::uint16_t identifier = 0;
        std::uint16_t sequence = 0;
        std::size_t size = 0;  // of the ICMP message, IP header excluded
        // It has the size of our requests, carries our payload back unchanged and, over IPv4, its checksum
        // holds (the kernel checks ICMPv6 checksums itself).
        bool intact = false;

        bool operator==(const Reply&) const = default;
    };

    // The Internet checksum (RFC 1071) of the bytes; over a message that carries its checksum it is 0 when
    // the message is whole.
    static std::uint16_t checksum(std::span<const std::uint8_t> bytes);

    // An echo request with our payload. Over IPv4 it carries its checksum; over IPv6 the checksum field is
    // 0, since the kernel computes it (it covers a pseudo header of addresses only the kernel knows).
    static Request request(Family family, std::uint16_t identifier, std::uint16_t sequence);

    // The echo reply in a received datagram, or nothing when it is not one: too short, another ICMP type
    // or code, or (with an IP header, as raw IPv4 sockets deliver) not a well-formed IPv4 datagram that
    // carries ICMP. `truncated` counts the datagram's bytes past those given, when only its start was read:
    // they count in the reply's size, and such a reply is never intact.
    static std::optional<Reply> parseReply(std::span<const std::uint8_t> datagram, Family family, bool withIpHeader,
                                           std::size_t truncated = 0);
};

}  // namespace quenlet
