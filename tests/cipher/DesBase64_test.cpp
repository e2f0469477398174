#include "cipher/DesBase64.h"

#include "platform/foundation/Base64.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace quenlet;
using namespace std::string_view_literals;

namespace {

constexpr auto kFailureLine = "DES加密失败";

// Plaintexts of the exactness table: empty, 7, 8 and 16 bytes, Chinese, U+0000 inside, and U+FFFD (what the
// bridge makes of an unpaired surrogate) inside and alone.
constexpr std::array<std::string_view, 8> kTexts = {
    ""sv, "1234567"sv, "abcdefgh"sv, "abcdefghijklmnop"sv, "你好，世界"sv, "a\0b"sv, "a\uFFFDb"sv, "\uFFFD"sv,
};

// Key texts that give one key, with the ciphertexts of kTexts under it, as written by
// `printf TEXT | openssl enc -des-ecb -K KEYHEX -provider legacy -provider default | base64`.
struct KeyFamily {
    const char* keyHex;
    std::vector<std::string_view> keyTexts;
    std::array<std::string_view, kTexts.size()> ciphertexts;
};

const KeyFamily kFamilies[] = {
    {"3132333435363738",
     // Only the first 8 bytes count, and the lowest bit of each byte (parity) plays no part.
     {"12345678", "12345678 and more", "123456789", "03254769"},
     {"/rlZt9RkL8s=", "mYo+BYIT41M=", "lNRDa8O1tpP+uVm31GQvyw==", "lNRDa8O1tpO7mzmIt78IUP65WbfUZC/L",
      "bVI453QkPGR0lQ/wxibGzA==", "OFKvbqL3BYc=", "SrfzfOy3NuI=", "huDZKga4Tfs="}},
    {"3132333435363700",
     // Seven bytes and the zero byte behind them.
     {"1234567", "1234567\0"sv, "1234567\0tail"sv},
     {"vjgElOc7Ums=", "ymdR7OUgJvc=", "d5emc5Ihczu+OASU5ztSaw==", "d5emc5IhczsxQPigSFfse744BJTnO1Jr",
      "8Dlj0KnvgCpQ/X5bTyulQQ==", "TmQPLRjiEqk=", "S7uJ37VnwEg=", "rZnuOXKw9Kg="}},
    {"6162630000000000",
     // Shorter key texts are filled with zero bytes.
     {"abc", "abc\0\0"sv},
     {"mQQGVAouXF0=", "exYp9WRgyMA=", "HvfjxQADcuSZBAZUCi5cXQ==", "HvfjxQADcuQ2JE5vm/u30JkEBlQKLlxd",
      "ejzouG0y8QQOzQEriUD1EA==", "qPAlZhh7rsQ=", "AjnlFJbn0dw=", "FPta4W3MlaY="}},
    {"0000000000000000",
     {"", "\0"sv, "\x01\x01\x01\x01\x01\x01\x01\x01"},
     {"fkIoInc2ZsA=", "p3a5Nnu88ao=", "qEQ0j6b9k2B+QigidzZmwA==", "qEQ0j6b9k2Czme/+jPVxJn5CKCJ3NmbA",
      "YVGU3rwMSJMk5Pm0sqq8fg==", "ly1KaWrYFAQ=", "GCzFJ+zst2s=", "uvYSbYndZU0="}},
    {"e5af86e992a5e6b5",
     // Characters of three bytes each: three of them give nine bytes, of which the first eight are the key.
     {"密钥测", "密钥测试"},
     {"lUkmfOcUDEw=", "Qu3PN5BZImA=", "OXWu3fcUwGyVSSZ85xQMTA==", "OXWu3fcUwGxZPoJ78Fm6Z5VJJnznFAxM",
      "SWmBb+rI6Pp2volcQn52Xg==", "LlUjupOf+2o=", "WafuYl5vC58=", "0D4HZLpUJmg="}},
};

// The ciphertext of one chosen 8-byte block under `key`, without the padding block behind it: ECB
// enciphers every block on its own, so it is the first block of the block's own encryption.
std::string encipheredBlock(std::string_view block, std::string_view key) {
    const auto full = Base64::decodeStrict(*DesBase64::encryptUseDES(block, key));
    return Base64::encode(std::span(*full).first(8));
}

}  // namespace

TEST(DesBase64, CiphertextsMatchOpenSslEncForEveryKeyTextOfAFamily) {
    for (const auto& family : kFamilies) {
        for (const auto key : family.keyTexts) {
            for (std::size_t i = 0; i < kTexts.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "key " << family.keyHex << " text #" << i);
                EXPECT_EQ(DesBase64::encryptUseDES(kTexts[i], key), family.ciphertexts[i]);
                EXPECT_EQ(DesBase64::decryptUseDES(family.ciphertexts[i], key), kTexts[i]);
            }
        }
    }
}

TEST(DesBase64, CiphertextSizeFollowsThePlaintextLengthInBytes) {
    struct Case {
        std::size_t bytes;
        std::size_t characters;
        std::string_view padding;
    };
    const Case cases[] = {{0, 12, "="}, {7, 12, "="}, {8, 24, "=="}, {15, 24, "=="},
                          {16, 32, ""}, {17, 32, ""}, {23, 32, ""},  {24, 44, "="}};
    for (const auto& c : cases) {
        const std::string text(c.bytes, 'x');
        const auto cipher = DesBase64::encryptUseDES(text, "key");
        ASSERT_TRUE(cipher) << c.bytes;
        EXPECT_EQ(cipher->size(), c.characters) << c.bytes;
        const auto tail = cipher->substr(cipher->find_last_not_of('=') + 1);
        EXPECT_EQ(tail, c.padding) << c.bytes;
        EXPECT_EQ(DesBase64::decryptUseDES(cipher, "key"), text) << c.bytes;
    }
}

TEST(DesBase64, AbsentTextIsEncryptedAsTheEmptyText) {
    EXPECT_EQ(DesBase64::encryptUseDES(std::nullopt, "12345678"), "/rlZt9RkL8s=");
}

TEST(DesBase64, DecryptionReadsTheCiphertextByTheLenientRules) {
    // "abcdefgh" under key "12345678": lNRDa8O1tpP+uVm31GQvyw==
    struct Case {
        std::string_view text;
        bool decrypts;
    };
    const Case cases[] = {
        {" \tlNRD\na8O1tpP+\r\nuVm31GQvyw==", true},
        {"lNRDa8O1tpP+uVm31GQvyw=\n=", true},
        {"lNRDa8O1tpP+uVm31GQvyw== \r\n\t\v\f", true},
        {"lNRDa8O1tpP+uVm31GQvyw==\0tail"sv, true},
        {"lNRDa8O1tpP+uVm31GQvyw", false},
        {"lNRDa8O1tpP+uVm31GQvyw=", false},
        {"lNRDa8O1tpP+uVm31GQvyw==lNRD", false},
        {"lNRDa8O1tpP+uVm31GQvyw==é", false},
        // Any character outside ASCII fails, even behind a zero character.
        {"lNRDa8O1tpP+uVm31GQvyw==\0é"sv, false},
        {"lNRDa8O1tpP-uVm31GQvyw==", false},
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        const auto plain = DesBase64::decryptUseDES(c.text, "12345678");
        if (c.decrypts)
            EXPECT_EQ(plain, "abcdefgh") << c.text;
        else
            EXPECT_EQ(plain, std::nullopt) << c.text;
    }
}

TEST(DesBase64, DecryptionFailsWithoutItsInputsOrWithTheWrongCiphertextOrKey) {
    test::LogCapture log;
    const std::string_view good = "lNRDa8O1tpP+uVm31GQvyw==";  // "abcdefgh" under "12345678"
    struct Case {
        const char* what;
        std::optional<std::string_view> base64;
        std::optional<std::string_view> key;
    };
    const Case cases[] = {
        {"absent text", std::nullopt, "12345678"},
        {"absent key", good, std::nullopt},
        {"wrong key", good, "87654321"},
        {"5 bytes", "QUJDREU=", "12345678"},
        {"12 bytes", "lNRDa8O1tpP+uVm3", "12345678"},
        {"first block alone", "lNRDa8O1tpM=", "12345678"},
    };
    for (const auto& c : cases) EXPECT_EQ(DesBase64::decryptUseDES(c.base64, c.key), std::nullopt) << c.what;
    EXPECT_TRUE(log.texts().empty()) << "decryption logs nothing";
    // A failed decryption must not leave OpenSSL errors behind for the next caller on this thread.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(DesBase64, EveryPaddingByteIsCheckedAndThePlaintextMustBeUtf8) {
    const std::string_view key = "12345678";
    struct Case {
        std::string_view lastBlock;
        std::optional<std::string_view> plain;
    };
    const Case cases[] = {
        {"ABCDE\x03\x03\x03", "ABCDE"},
        {"ABCDEFG\x01", "ABCDEFG"},
        {"\x08\x08\x08\x08\x08\x08\x08\x08", ""},
        {"ABCDE\x03\x02\x03", std::nullopt},
        {"ABC\x05\x05\x05\x05\x04", std::nullopt},
        {"\x07\x08\x08\x08\x08\x08\x08\x08", std::nullopt},
        {"ABCDEFG\x00"sv, std::nullopt},
        {"ABCDEFG\x09", std::nullopt},
        // Valid padding, but the bytes before it are not UTF-8: a byte that is never UTF-8, a cut-off
        // character, an encoded surrogate.
        {"AB\xff\x05\x05\x05\x05\x05", std::nullopt},
        {"AB\xe4\xbd\x04\x04\x04\x04", std::nullopt},
        {"A\xed\xa0\x80\x04\x04\x04\x04", std::nullopt},
        {"\xe4\xbd\xa0\x05\x05\x05\x05\x05", "你"},
    };
    for (const auto& c : cases) {
        const std::string cipher = encipheredBlock(c.lastBlock, key);
        EXPECT_EQ(DesBase64::decryptUseDES(cipher, key), c.plain) << cipher;
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(DesBase64, EncryptionWithoutAKeyFailsAndLogsOnce) {
    test::LogCapture log;
    EXPECT_EQ(DesBase64::encryptUseDES("text", std::nullopt), std::nullopt);
    EXPECT_EQ(log.count(kFailureLine), 1);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_TRUE(log.records()[0].file.empty()) << "a plain system-log line";

    log.clear();
    ASSERT_TRUE(DesBase64::encryptUseDES("text", "key"));
    EXPECT_TRUE(log.texts().empty());
}

TEST(DesBase64, LongTextsRoundTrip) {
    std::string text;
    for (int i = 0; text.size() < 100'000; ++i) text += "第" + std::to_string(i) + "行 line\n";
    const auto cipher = DesBase64::encryptUseDES(text, "长的密钥");
    ASSERT_TRUE(cipher);
    const std::size_t cipherBytes = (text.size() / 8 + 1) * 8;
    EXPECT_EQ(cipher->size(), (cipherBytes + 2) / 3 * 4);
    EXPECT_EQ(DesBase64::decryptUseDES(cipher, "长的密钥"), text);
}

TEST(DesBase64, ThreadsEncryptAndDecryptAtOnceFromFirstUse) {
    // The cipher's library is loaded on first use; threads race for it here.
    constexpr int kThreads = 8;
    std::atomic<int> ready{0}, wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string text = "thread " + std::to_string(t);
            const std::string key = "key" + std::to_string(t);
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) {
                const auto cipher = DesBase64::encryptUseDES(text, key);
                if (!cipher || DesBase64::decryptUseDES(cipher, key) != text) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}
