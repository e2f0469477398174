#include "platform/foundation/Base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace quenlet;
using namespace std::string_view_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes randomBytes(std::size_t size, std::mt19937& rng) {
    Bytes b(size);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

struct ReadCase {
    std::string_view text;
    std::optional<std::string_view> bytes;  // none: does not decode
};

}  // namespace

TEST(Base64, EncodeGivesTheRfc4648TestVectors) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) EXPECT_EQ(Base64::encode(bytesOf(plain)), text) << plain;
}

TEST(Base64, EncodeAgreesWithOpenSslForEveryByteValueAndTailLength) {
    // All 256 values in every position of a group, with each of the three tail lengths.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    for (std::size_t shift = 0; shift < 3; ++shift) {
        for (std::size_t cut = 0; cut < 3; ++cut) {
            const Bytes input(all.begin() + shift, all.end() - cut);
            std::string expected(4 * ((input.size() + 2) / 3) + 1, '\0');
            const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), input.data(),
                                          static_cast<int>(input.size()));
            expected.resize(n);
            EXPECT_EQ(Base64::encode(input), expected) << "shift " << shift << " cut " << cut;
            EXPECT_EQ(Base64::decodeStrict(expected), input) << "shift " << shift << " cut " << cut;
        }
    }
}

TEST(Base64, BothReadersRoundTripWhatTheWriterWrites) {
    std::mt19937 rng(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a fixed seed makes a failure reproducible
    for (std::size_t size = 1; size <= 100; ++size) {
        const Bytes input = randomBytes(size, rng);
        const std::string text = Base64::encode(input);
        EXPECT_EQ(Base64::decodeStrict(text), input) << size;
        EXPECT_EQ(Base64::decodeLenient(text), input) << size;

        // Line breaks every 76 characters, as mail writers do, and a space at a random place: only the
        // lenient reader takes them.
        std::string spaced;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i > 0 && i % 76 == 0) spaced += "\r\n";
            spaced += text[i];
        }
        spaced.insert(rng() % (spaced.size() + 1), " ");
        EXPECT_EQ(Base64::decodeLenient(spaced), input) << printable(spaced);
        EXPECT_EQ(Base64::decodeStrict(spaced), std::nullopt) << printable(spaced);
    }
}

TEST(Base64, StrictReaderTakesTheAlphabetAndItsPaddingOnly) {
    const ReadCase cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        // Bits beyond the last byte are not looked at.
        {"QUJ=", "AB"},
        {"QR==", "A"},
        // White space and line breaks anywhere.
        {" Zm9v", std::nullopt},
        {"Zm9v ", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {"Zm9v\r\nYmFy", std::nullopt},
        {"Zg=\t=", std::nullopt},
        // Padding missing, short, misplaced or followed by data.
        {"Zg", std::nullopt},
        {"Zg=", std::nullopt},
        {"Zm9", std::nullopt},
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zg==Zg==", std::nullopt},
        {"Zm=v", std::nullopt},
        // Characters outside the alphabet.
        {"Zm9-", std::nullopt},
        {"Zm9_", std::nullopt},
        {"Zm9\0"sv, std::nullopt},
        {"Zm\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto expected = c.bytes ? std::optional(bytesOf(*c.bytes)) : std::nullopt;
        EXPECT_EQ(Base64::decodeStrict(c.text), expected) << '"' << printable(c.text) << '"';
    }
}

TEST(Base64, StrictReaderTakesTheAlphabetAndNothingElseInEveryGroup) {
    // Whole groups are read many at a time and checked once at the end, so every byte value is tried in
    // every place of a text of several such runs: a character of the alphabet gives the digit the lenient
    // reader (read group by group) gives, any other fails the text, wherever it stands.
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string text =
        Base64::encode(bytesOf("a block long enough for several whole runs of groups, then a tail"));
    for (std::size_t at = 0; at < text.size(); ++at) {
        for (int value = 0; value < 256; ++value) {
            const char c = static_cast<char>(value);
            if (c == '=' && at + 4 >= text.size()) continue;  // padding of the last group: the table above
            std::string changed = text;
            changed[at] = c;
            const auto strict = Base64::decodeStrict(changed);
            if (alphabet.find(c) == std::string_view::npos) {
                EXPECT_EQ(strict, std::nullopt) << at << " " << value;
            } else if (at + 4 < text.size()) {  // the lenient reader also checks the last group's spare bits
                EXPECT_EQ(strict, Base64::decodeLenient(changed)) << at << " " << value;
                EXPECT_TRUE(strict.has_value()) << at << " " << value;
            }
        }
    }
}

TEST(Base64, LenientReaderFollowsEachReadingRule) {
    const ReadCase cases[] = {
        // A zero character ends the text.
        {"QUI=\0garbage"sv, "AB"},
        {"QUJD\0QUJD"sv, "ABC"},
        {"QU\0JD"sv, std::nullopt},
        {"QQ=\0="sv, std::nullopt},
        {"\0QUJD"sv, std::nullopt},
        // White space before the padding, between the two "=" and after them.
        {" \tQUJD", "ABC"},
        {"Q U\r\nJ\vD\f", "ABC"},
        {"QUJD\nREVG\n", "ABCDEF"},
        {"Q UJDREVGR0hJ", "ABCDEFGHI"},
        {"QQ= =", "A"},
        {"QQ=\n\t=", "A"},
        {"QQ== \r\n", "A"},
        {"QUI=\n", "AB"},
        // Characters outside the alphabet, "=" apart; bytes above 127 among them.
        {"QU-D", std::nullopt},
        {"QU_D", std::nullopt},
        {"QUJD.", std::nullopt},
        {"QUJ\xc3\xa9", std::nullopt},
        {"QUJD\x80", std::nullopt},
        // "=" as first or second of a group; a third "=" wanting its partner; data after the padding.
        {"=QUJ", std::nullopt},
        {"Q=UJ", std::nullopt},
        {"QUJD=", std::nullopt},
        {"QQ=", std::nullopt},
        {"QQ= ", std::nullopt},
        {"QQ=A", std::nullopt},
        {"QQ===", std::nullopt},
        {"QQ==QQ==", std::nullopt},
        {"QUI=QUJD", std::nullopt},
        {"QUI= x", std::nullopt},
        // No "=": the text must end on a whole group.
        {"QUI", std::nullopt},
        {"QQ", std::nullopt},
        {"QUJDR", std::nullopt},
        // Bits beyond the last whole byte must be zero.
        {"QUI=", "AB"},
        {"QUJ=", std::nullopt},
        {"QQ==", "A"},
        {"QR==", std::nullopt},
        // No bytes at all.
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto expected = c.bytes ? std::optional(bytesOf(*c.bytes)) : std::nullopt;
        EXPECT_EQ(Base64::decodeLenient(c.text), expected) << '"' << printable(c.text) << '"';
    }
}
