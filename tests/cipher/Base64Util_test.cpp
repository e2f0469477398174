/*
 * Tests that Base64Util turns a text's UTF-8 bytes into Base64 and back. Decoding is lenient about
 * its input, but it yields a value only when the decoded bytes are strict UTF-8. An absent input
 * gives an absent result in both directions, and an empty input gives an empty result.
 */
#include "cipher/Base64Util.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quenlet;
using namespace std::string_view_literals;

TEST(Base64Util, EncodesTheUtf8BytesOfAText) {
    const std::pair<std::optional<std::string_view>, std::optional<std::string_view>> cases[] = {
        {std::nullopt, std::nullopt}, {"", ""},           {"foobar", "Zm9vYmFy"}, {"é", "w6k="},
        {"你好", "5L2g5aW9"},         {"a\0b"sv, "YQBi"}, {"\uFFFD", "77+9"},
    };
    for (const auto& [text, base64] : cases)
        EXPECT_EQ(Base64Util::encodeBase64(text), base64) << testing::PrintToString(text);
}

TEST(Base64Util, DecodesByTheLenientRulesIntoStrictUtf8) {
    // Whitespace is skipped and a zero character ends the input. Whitespace alone, a missing "=",
    // nonzero unused bits and any non-ASCII character all fail, even when they come after the zero
    // character.
    const std::pair<std::optional<std::string_view>, std::optional<std::string_view>> cases[] = {
        {std::nullopt, std::nullopt},
        {"", ""},
        {"Zm9vYmFy", "foobar"},
        {" Zm9v\r\nYmFy\t", "foobar"},
        {"w6k=\0ignored"sv, "é"},
        {"YQBi", "a\0b"sv},
        {"77+9", "\uFFFD"},
        // Does not decode.
        {"   ", std::nullopt},
        {"Zm9vYmF", std::nullopt},
        {"QUJ=", std::nullopt},
        {"Zm9v\xc3\xa9", std::nullopt},
        {"Zm9v\0\xc3\xa9"sv, std::nullopt},
        // Decodes, but not to UTF-8: FF; C3 alone; an encoded surrogate ED A0 80.
        {"/w==", std::nullopt},
        {"ww==", std::nullopt},
        {"7aCA", std::nullopt},
    };
    for (const auto& [base64, text] : cases)
        EXPECT_EQ(Base64Util::decodeBase64(base64), text) << testing::PrintToString(base64);
}

TEST(Base64Util, DecodingTheEncodingGivesTheTextBack) {
    // Lengths 1, 2 and 3 cover each padding case. The other texts carry multi-byte characters,
    // zero bytes and U+FFFD.
    const std::string_view texts[] = {"x", "ab", "abc", "Grüße, 世界 😀", "line\nbreak\ttab", "\0\0\0"sv, "\uFFFD half"};
    for (const auto text : texts) {
        const auto base64 = Base64Util::encodeBase64(text);
        // This stops the test before the encoding is dereferenced.
        ASSERT_TRUE(base64);
        EXPECT_EQ(Base64Util::decodeBase64(*base64), text) << *base64;
    }
}
