/*
 * Tests check MD5 digests against the RFC 1321 vectors in two forms: the static md5by32 gives
 * lower-case hex, and the instance md5 gives the same digits in upper case. They also check that
 * input stops at its first NUL, that UTF-8 text is digested as its bytes, and that absent text
 * gives no digest. A last test calls both forms from several threads at once on first use and
 * counts wrong answers.
 */
#include "cipher/MD5Encryption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

using namespace quenlet;
using namespace std::string_view_literals;

namespace {

// Upper-cases a copy byte by byte, passing each char as unsigned char because toupper is undefined
// for negative values; turns a lower-case vector into the instance form's expected answer.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

TEST(MD5Encryption, DigestsInBothCases) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        // RFC 1321, appendix A.5.
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // The input ends at the first U+0000.
        {"\0"sv, "d41d8cd98f00b204e9800998ecf8427e"},
        {"\0abc"sv, "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc\0def"sv, "900150983cd24fb0d6963f7d28e17f72"},
        // UTF-8 bytes: "é" is C3 A9; U+FFFD is EF BF BD.
        {"é", "66ddcd97cfdeabb2f6fb8a999b4bc76f"},
        {"café", "07117fe4a1ebd544965dc19573183da2"},
        {"\uFFFD", "9b759040321a408a5c7768b4511287a6"},
    };
    // md5 is callable on a const instance.
    const MD5Encryption md5;
    for (const auto& [text, lower] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(MD5Encryption::md5by32(text), lower);
        // For "abc" the instance form must give "900150983CD24FB0D6963F7D28E17F72".
        EXPECT_EQ(md5.md5(text), upper(std::string(lower)));
    }
}

TEST(MD5Encryption, AbsentTextHasNoDigest) {
    // No text in gives nullopt out, in both forms.
    EXPECT_EQ(MD5Encryption::md5by32(std::nullopt), std::nullopt);
    EXPECT_EQ(MD5Encryption().md5(std::nullopt), std::nullopt);
}

TEST(MD5Encryption, ThreadsDigestAtOnceFromFirstUse) {
    // The digest algorithm is fetched on first use; threads race for it here.
    constexpr int kThreads = 8;
    // ready is the start barrier; wrong counts mismatched digests across all threads.
    std::atomic<int> ready{0}, wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Each thread spins until all eight have started, so their first calls really overlap.
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            for (int i = 0; i < 100; ++i) {
                if (MD5Encryption::md5by32("abc") != "900150983cd24fb0d6963f7d28e17f72") ++wrong;
                if (MD5Encryption().md5("abc") != "900150983CD24FB0D6963F7D28E17F72") ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}
