/*
 * Tests Utf8::decode, which reads one code point from the front of a byte view and reports its
 * value, the bytes it took and whether it was valid. It also tests Utf8::asciiPrefix and
 * Utf8::isAscii, which measure and check a leading run of ASCII bytes at every alignment of a
 * 40-byte string.
 */
#include "platform/foundation/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace quenlet;
using namespace std::string_view_literals;

TEST(Utf8, DecodesOneSequenceAndStepsOverOneByteOfAnythingElse) {
    // Each case gives the bytes, whether encoded surrogates are accepted, and the expected code
    // point, length and validity. Every invalid case expects the replacement code point with a
    // length of 1, so a caller resumes at the very next byte.
    const struct {
        std::string_view bytes;
        bool allowSurrogates;
        char32_t codePoint;
        std::size_t length;
        bool valid;
    } cases[] = {
        {"A", false, U'A', 1, true},
        {"\0x"sv, false, 0, 1, true},
        {"\xc3\xa9tc", false, 0xE9, 2, true},
        {"\xe4\xb8\xad", false, 0x4E2D, 3, true},
        {"\xf0\x9f\x98\x80", false, 0x1F600, 4, true},
        {"\xf4\x8f\xbf\xbf", false, 0x10FFFF, 4, true},
        {"\xed\xa0\x80", true, 0xD800, 3, true},  // an encoded surrogate, as script strings keep them
        {"\xed\xbf\xbf", true, 0xDFFF, 3, true},
        {"\xed\xa0\x80", false, Utf8::replacement, 1, false},
        {"\xc0\x80", true, Utf8::replacement, 1, false},          // overlong
        {"\xf0\x8f\xbf\xbf", true, Utf8::replacement, 1, false},  // overlong
        {"\xf4\x90\x80\x80", true, Utf8::replacement, 1, false},  // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", true, Utf8::replacement, 1, false},
        {"\x80", true, Utf8::replacement, 1, false},
        {"\xe4\xb8", true, Utf8::replacement, 1, false},   // cut off at the end
        {"\xe4\xb8x", true, Utf8::replacement, 1, false},  // cut off by another character
    };
    for (const auto& c : cases) {
        const auto sequence = Utf8::decode(c.bytes, c.allowSurrogates);
        // PrintToString shows the bytes escaped, because most of the inputs are not printable.
        EXPECT_EQ(sequence.codePoint, c.codePoint) << testing::PrintToString(c.bytes);
        EXPECT_EQ(sequence.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(sequence.valid, c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, FindsTheEndOfAnAsciiRunAtEveryOffset) {
    // The scan goes eight bytes at a time: the first high byte must be found within and after a word.
    EXPECT_EQ(Utf8::asciiPrefix(""), 0u);
    EXPECT_TRUE(Utf8::isAscii(""));
    // Offsets 0 to 39 put the first high byte in every position of five 8-byte words, at their
    // start, middle and end.
    for (std::size_t at = 0; at < 40; ++at) {
        std::string text(40, 'a');
        EXPECT_EQ(Utf8::asciiPrefix(text), text.size());
        text[at] = '\x80';
        // A second high byte at the end must not change the answer; when at is 39 both writes hit
        // the same byte.
        text[39] = '\xff';
        // With at = 10, bytes 0 to 9 are 'a', so the expected prefix is 10 even though byte 39 is
        // also high.
        EXPECT_EQ(Utf8::asciiPrefix(text), at) << at;
        EXPECT_FALSE(Utf8::isAscii(text)) << at;
        // The part before the first high byte must count as ASCII, and it is empty when at is 0.
        EXPECT_TRUE(Utf8::isAscii(std::string_view(text).substr(0, at))) << at;
    }
}
