// The bytes of ICMP echo, without sockets: what the pinger sends and how it reads what comes back.
#include "platform/icmp/EchoCodec.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

using namespace quenlet;
using Family = EchoCodec::Family;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The expected sum is the ones' complement of the 16-bit sum folded back into itself. Empty and
// all-zero input both sum to 0 and so give 0xffff. For ff ff ff ff 00 01, the words sum to
// 0x1ffff, which folds to 0x10000 and then to 0x0001, whose complement is 0xfffe.
TEST(EchoCodec, ChecksumIsTheOnesComplementSumOfBigEndianWords) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint16_t sum;
    };
    const Case cases[] = {
        {"nothing", {}, 0xffff},
        {"the worked example of RFC 1071", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
        {"odd length: the last byte is the high half of a word", {0x00, 0x01, 0xf2}, 0x0dfe},
        {"carries fold back in", {0xff, 0xff, 0xff, 0xff, 0x00, 0x01}, 0xfffe},
        {"all zero", Bytes(64, 0), 0xffff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EchoCodec::checksum(c.bytes), c.sum);
    }
}

TEST(EchoCodec, RequestsCarryTypeIdentifierSequenceAndPayload) {
    struct Case {
        Family family;
        std::uint8_t type;
    };
    for (const auto& c : {Case{Family::V4, 8}, Case{Family::V6, 128}}) {
        SCOPED_TRACE(c.type);
        const auto packet = EchoCodec::request(c.family, 0xbeef, 0x0102);
        // 64 bytes are the 8-byte header and a 56-byte payload.
        ASSERT_EQ(packet.size(), 64u);
        EXPECT_EQ(packet[0], c.type);
        EXPECT_EQ(packet[1], 0) << "code";
        EXPECT_EQ(packet[4], 0xbe);
        EXPECT_EQ(packet[5], 0xef);
        EXPECT_EQ(packet[6], 0x01);
        EXPECT_EQ(packet[7], 0x02);
        // Payload byte i holds 0x20 + (i - 8), so the payload runs from 0x20 at byte 8 to 0x57 at
        // byte 63.
        for (std::size_t i = EchoCodec::headerSize; i < packet.size(); ++i) EXPECT_EQ(packet[i], 0x20 + (i - 8)) << i;
        // Summing the whole IPv4 message, its checksum field included, gives 0 only when that
        // field is right.
        if (c.family == Family::V4)
            EXPECT_EQ(EchoCodec::checksum(packet), 0) << "an IPv4 request carries its checksum";
        else
            EXPECT_EQ(packet[2] | packet[3], 0) << "the kernel fills in the ICMPv6 checksum";
    }
}

// The reply to a request as the peer sends it back: the type changed, the checksum (IPv4) made anew.
Bytes replyTo(Family family, std::uint16_t identifier, std::uint16_t sequence) {
    const auto request = EchoCodec::request(family, identifier, sequence);
    Bytes reply(request.begin(), request.end());
    reply[0] = family == Family::V6 ? EchoCodec::echoReplyV6 : EchoCodec::echoReplyV4;
    // The field is cleared before summing, so the request's old checksum is not counted; for
    // ICMPv6 it stays zero.
    reply[2] = reply[3] = 0;
    if (family == Family::V4) {
        const auto sum = EchoCodec::checksum(reply);
        reply[2] = static_cast<std::uint8_t>(sum >> 8);
        reply[3] = static_cast<std::uint8_t>(sum);
    }
    return reply;
}

// An IPv4 header of `length` bytes (options zeroed) in front of the message.
Bytes withIpHeader(const Bytes& message, std::size_t length = 20, std::uint8_t version = 4,
                   std::uint8_t protocol = IPPROTO_ICMP) {
    Bytes datagram(length, 0);
    // Version goes in the high nibble and the header length in 32-bit words in the low one, so 20
    // bytes give 0x45 and 24 give 0x46.
    datagram[0] = static_cast<std::uint8_t>(version << 4 | (length / 4));
    // Byte 9 of an IPv4 header is the protocol number.
    datagram[9] = protocol;
    datagram.insert(datagram.end(), message.begin(), message.end());
    return datagram;
}

TEST(EchoCodec, ReadsRepliesAndTellsDamagedOnesApart) {
    using Reply = EchoCodec::Reply;
    const Bytes v4 = replyTo(Family::V4, 0x1234, 7);
    const Bytes v6 = replyTo(Family::V6, 0x1234, 7);
    const auto sent = EchoCodec::request(Family::V4, 0x1234, 7);
    const Bytes request(sent.begin(), sent.end());
    // changed and resized take the bytes by value and return a modified copy, so v4 and v6 stay
    // intact for the later cases.
    const auto changed = [](Bytes bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    const auto resized = [](Bytes bytes, std::size_t size) {
        // Shrinking cuts the message short, and growing appends 0x20 bytes.
        bytes.resize(size, 0x20);
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes datagram;
        Family family;
        bool ipHeader;
        std::optional<Reply> reply;
        // The expected size is the bytes read plus this count: 64 read plus 1000 gives 1064.
        std::size_t truncated = 0;  // bytes of the datagram that were not read
    };
    // 0x44 declares a 16-byte IP header, and 0x4f declares a 60-byte one, which is past the 22
    // bytes of withIpHeader({0, 0}). In the last three cases the size is what was read plus
    // truncated, for example 64 + 1 = 65 behind a header and 8 + 56 = 64.
    const Case cases[] = {
        {"IPv4 reply", v4, Family::V4, false, Reply{0x1234, 7, 64, true}},
        {"IPv4 reply behind an IP header", withIpHeader(v4), Family::V4, true, Reply{0x1234, 7, 64, true}},
        {"IP header with options", withIpHeader(v4, 24), Family::V4, true, Reply{0x1234, 7, 64, true}},
        {"ICMPv6 reply", v6, Family::V6, false, Reply{0x1234, 7, 64, true}},
        {"ICMPv6 checksum is the kernel's to check", changed(v6, 2, 0x55), Family::V6, false,
         Reply{0x1234, 7, 64, true}},
        {"damaged payload", changed(v4, 20, 0), Family::V4, false, Reply{0x1234, 7, 64, false}},
        {"damaged ICMPv6 payload", changed(v6, 63, 0), Family::V6, false, Reply{0x1234, 7, 64, false}},
        {"wrong checksum", changed(v4, 3, v4[3] ^ 0x01), Family::V4, false, Reply{0x1234, 7, 64, false}},
        {"longer than a request", resized(v4, 65), Family::V4, false, Reply{0x1234, 7, 65, false}},
        {"header only", resized(v4, 8), Family::V4, false, Reply{0x1234, 7, 8, false}},
        {"shorter than a header", resized(v4, 7), Family::V4, false, std::nullopt},
        {"empty", {}, Family::V4, false, std::nullopt},
        {"our own request", request, Family::V4, false, std::nullopt},
        {"an ICMPv4 reply read as ICMPv6", v4, Family::V6, false, std::nullopt},
        {"a nonzero code", changed(v4, 1, 1), Family::V4, false, std::nullopt},
        {"destination unreachable", changed(v4, 0, 3), Family::V4, false, std::nullopt},
        {"IP header expected, none there", v4, Family::V4, true, std::nullopt},
        {"IP version 6 in the header", withIpHeader(v4, 20, 6), Family::V4, true, std::nullopt},
        {"IP header shorter than 20 bytes", changed(withIpHeader(v4), 0, 0x44), Family::V4, true, std::nullopt},
        {"IP header longer than the datagram", changed(withIpHeader({0, 0}), 0, 0x4f), Family::V4, true, std::nullopt},
        {"IP datagram of another protocol", withIpHeader(v4, 20, 4, IPPROTO_UDP), Family::V4, true, std::nullopt},
        {"a bare IP header", withIpHeader({}), Family::V4, true, std::nullopt},
        // Only the start of a long datagram is read: its true size is reported, and it is never intact.
        {"longer than what was read", v4, Family::V4, false, Reply{0x1234, 7, 1064, false}, 1000},
        {"longer than what was read, behind an IP header", withIpHeader(v4), Family::V4, true,
         Reply{0x1234, 7, 65, false}, 1},
        {"only a header read", resized(v4, 8), Family::V4, false, Reply{0x1234, 7, 64, false}, 56},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reply compares by value, so identifier, sequence, size and intact must all match, and
        // nullopt must meet nullopt.
        EXPECT_EQ(EchoCodec::parseReply(c.datagram, c.family, c.ipHeader, c.truncated), c.reply);
    }
}

}  // namespace
