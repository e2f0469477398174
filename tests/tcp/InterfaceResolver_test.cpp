/*
 * Table-driven checks of InterfaceResolver: resolve cuts a text at its first colon into an
 * interface piece and a port piece, while resolveListening also takes an IPv6 literal, bare or in
 * brackets, as one address; each case checks the any-address flag, each family's address and the
 * port.
 */
#include "platform/socket/InterfaceResolver.h"

#include <gtest/gtest.h>

using namespace quenlet;

namespace {

TEST(InterfaceResolver, ReadsTheNameAndThePortPiece) {
    // Expected outcome for one text: the any-address flag, each family's address as text, and the
    // port.
    struct Case {
        std::string text;
        bool any;
        std::optional<std::string> v4, v6;
        std::uint16_t port;
    };
    // Ports outside 0 to 65535, or with a sign, a non-digit or nothing after the colon, read as 0;
    // leading zeros are accepted, and text after a second colon is ignored.
    const Case cases[] = {
        {"", true, std::nullopt, std::nullopt, 0},
        {":5555", true, std::nullopt, std::nullopt, 5555},
        {":0", true, std::nullopt, std::nullopt, 0},
        // Cut at its first ":", an IPv6 text with an empty first piece reads as any address.
        {"::1", true, std::nullopt, std::nullopt, 0},
        {"localhost", false, "127.0.0.1", "::1", 0},
        {"loopback:80", false, "127.0.0.1", "::1", 80},
        {"lo", false, "127.0.0.1", "::1", 0},
        {"lo:8080:more", false, "127.0.0.1", "::1", 8080},
        {"127.0.0.1", false, "127.0.0.1", std::nullopt, 0},
        {"127.0.0.1:65535", false, "127.0.0.1", std::nullopt, 65535},
        {"127.0.0.1:65536", false, "127.0.0.1", std::nullopt, 0},
        {"127.0.0.1:080", false, "127.0.0.1", std::nullopt, 80},
        {"127.0.0.1:-1", false, "127.0.0.1", std::nullopt, 0},
        {"127.0.0.1:+80", false, "127.0.0.1", std::nullopt, 0},
        {"127.0.0.1:8o", false, "127.0.0.1", std::nullopt, 0},
        {"127.0.0.1:", false, "127.0.0.1", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        const auto found = InterfaceResolver::resolve(c.text);
        // Every text here names something, so an empty result stops the case at once.
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->anyAddress, c.any);
        EXPECT_EQ(found->v4 ? std::optional(found->v4->to_string()) : std::nullopt, c.v4);
        EXPECT_EQ(found->v6 ? std::optional(found->v6->to_string()) : std::nullopt, c.v6);
        EXPECT_EQ(found->port, c.port);
    }
}

TEST(InterfaceResolver, TextsThatNameNothingLocal) {
    // "0.0.0.0" is no interface's address; an IPv6 text is cut at its first ":" like any other.
    for (const std::string text :
         {"nosuchif0", "0.0.0.0", "0.0.0.0:80", "fe80::1", "203.0.113.9", "127.0.0.1.5", " lo", "lo "}) {
        SCOPED_TRACE("\"" + text + "\"");
        // Spaces are not trimmed, and an address has to belong to a local interface.
        EXPECT_FALSE(InterfaceResolver::resolve(text).has_value());
    }
}

}  // namespace

// For IPv6 texts resolveListening sets only the v6 address and leaves anyAddress false; a port
// that fails to read after the brackets gives 0, as with resolve.
TEST(InterfaceResolver, ListeningReadsAnIpv6LiteralAsThatAddressAlone) {
    const struct {
        const char* text;
        std::optional<std::string> v6;
        std::uint16_t port;
    } cases[] = {
        {"::1", "::1", 0}, {"[::1]", "::1", 0},           {"[::1]:8080", "::1", 8080}, {"[::1]:nope", "::1", 0},
        {"::", "::", 0},   {"fe80::1:2", "fe80::1:2", 0},  // bare, the whole text is the address
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto found = InterfaceResolver::resolveListening(c.text);
        ASSERT_TRUE(found.has_value());
        EXPECT_FALSE(found->anyAddress);
        EXPECT_FALSE(found->v4.has_value());
        ASSERT_TRUE(found->v6.has_value());
        EXPECT_EQ(found->v6->to_string(), *c.v6);
        EXPECT_EQ(found->port, c.port);
    }
    // An unclosed bracket, text after the bracket other than a port, or a bracketed text that is
    // not IPv6 gives no result.
    for (const char* text : {"[::1", "[::1]x", "[nonsense]", "[127.0.0.1]"}) {
        EXPECT_FALSE(InterfaceResolver::resolveListening(text).has_value()) << text;
    }
    // Other descriptions read as every interface text does.
    const auto loopback = InterfaceResolver::resolveListening("localhost:9000:x");
    ASSERT_TRUE(loopback.has_value());
    EXPECT_TRUE(loopback->v4.has_value() && loopback->v6.has_value());
    EXPECT_EQ(loopback->port, 9000);
    EXPECT_TRUE(InterfaceResolver::resolveListening(":9000")->anyAddress);
    // A connect's interface text keeps cutting at the first colon.
    EXPECT_TRUE(InterfaceResolver::resolve("::1")->anyAddress);
}
