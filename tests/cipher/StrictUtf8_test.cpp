#include "cipher/StrictUtf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace quenlet;
using namespace std::string_view_literals;

namespace {

bool valid(std::string_view text) {
    return StrictUtf8::isValid({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

TEST(StrictUtf8, AcceptsShortestFormsAndRejectsEverythingElse) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\0"sv, true},
        {"\xc2\x80", true},           // U+0080
        {"\xdf\xbf", true},           // U+07FF
        {"\xe0\xa0\x80", true},       // U+0800
        {"\xed\x9f\xbf", true},       // U+D7FF, just below the surrogates
        {"\xee\x80\x80", true},       // U+E000, just above them
        {"\xef\xbf\xbd", true},       // U+FFFD
        {"\xf0\x90\x80\x80", true},   // U+10000
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc0\x80", false},          // overlong U+0000
        {"\xc1\xbf", false},          // overlong U+007F
        {"\xe0\x9f\xbf", false},      // overlong U+07FF
        {"\xf0\x8f\xbf\xbf", false},  // overlong U+FFFF
        {"\xed\xa0\x80", false},      // U+D800
        {"\xed\xbf\xbf", false},      // U+DFFF
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\x80", false},       // continuation byte without a lead
        {"\xe4\xbd", false},   // cut off at the end
        {"\xe4\xbdx", false},  // cut off by another character
        {"\xc3\xc3\xa9", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(valid(text), expected) << testing::PrintToString(text);
}

TEST(StrictUtf8, FindsABadByteAtAnyPlaceInLongAsciiRuns) {
    // ASCII goes eight bytes at a time: a bad byte must be seen at every offset within and after a word.
    for (std::size_t at = 0; at < 40; ++at) {
        std::string text(40, 'a');
        EXPECT_TRUE(valid(text));
        text[at] = '\xa9';
        EXPECT_FALSE(valid(text)) << at;
        text.replace(at, 1, "\xc3\xa9");
        EXPECT_TRUE(valid(text)) << at;
    }
}
