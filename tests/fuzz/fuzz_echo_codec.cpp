// Received ICMP datagrams are bytes from the network: reading arbitrary ones must not crash or read outside
// the datagram, and what is read must agree with the bytes. The first input byte chooses how the datagram is
// read (IPv4 or ICMPv6, with or without an IP header); the rest is the datagram. Every request the codec
// builds, answered as a peer answers it, must read back as an intact reply.
#include "Check.h"
#include "platform/icmp/EchoCodec.h"

#include <vector>

using namespace quenlet;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto family = (data[0] & 1) ? EchoCodec::Family::V6 : EchoCodec::Family::V4;
    const bool ipHeader = family == EchoCodec::Family::V4 && (data[0] & 2);
    // A copy of exactly the datagram's length, so that AddressSanitizer sees any read past its end.
    const std::vector<std::uint8_t> datagram(data + 1, data + size);

    if (const auto reply = EchoCodec::parseReply(datagram, family, ipHeader)) {
        check(reply->size >= EchoCodec::headerSize && reply->size <= datagram.size(), "reply size within the datagram");
        check(ipHeader || reply->size == datagram.size(), "without an IP header the reply is the whole datagram");
        const std::uint8_t* message = datagram.data() + (datagram.size() - reply->size);
        check(reply->identifier == ((message[4] << 8) | message[5]), "identifier as sent");
        check(reply->sequence == ((message[6] << 8) | message[7]), "sequence as sent");
        check(!reply->intact || reply->size == EchoCodec::requestSize, "an intact reply has the request's size");
        check(!reply->intact || family == EchoCodec::Family::V6 || EchoCodec::checksum({message, reply->size}) == 0,
              "an intact IPv4 reply has a valid checksum");
    }

    if (datagram.size() >= 4) {
        const std::uint16_t identifier = static_cast<std::uint16_t>((datagram[0] << 8) | datagram[1]);
        const std::uint16_t sequence = static_cast<std::uint16_t>((datagram[2] << 8) | datagram[3]);
        auto answer = EchoCodec::request(family, identifier, sequence);
        answer[0] = family == EchoCodec::Family::V6 ? EchoCodec::echoReplyV6 : EchoCodec::echoReplyV4;
        if (family == EchoCodec::Family::V4) {
            answer[2] = answer[3] = 0;
            const auto sum = EchoCodec::checksum(answer);
            answer[2] = static_cast<std::uint8_t>(sum >> 8);
            answer[3] = static_cast<std::uint8_t>(sum);
        }
        const auto reply = EchoCodec::parseReply(answer, family, false);
        check(reply && reply->intact && reply->identifier == identifier && reply->sequence == sequence,
              "the answer to a request reads back as an intact reply");
    }
    return 0;
}
