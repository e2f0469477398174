/*
 * Tests DesCipher::crypt's failure reporting and Md5Digest's return value. One five-byte text is
 * encrypted, then corrupted or too-small inputs are each checked for a CryptoError code. The test
 * then checks that no library error remains queued and that the correct key decrypts the text. The
 * digest test reads two bytes of the MD5 of "abc".
 */
#include "platform/crypto/DesCipher.h"
#include "platform/crypto/Md5Digest.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <array>
#include <string>
#include <vector>

using namespace quenlet;

namespace {

// An eight-byte key, DesCipher::keySize long, made of ASCII digits.
constexpr std::array<std::uint8_t, DesCipher::keySize> kKey = {'1', '2', '3', '4', '5', '6', '7', '8'};

}  // namespace

TEST(DesCipher, FailuresCarryACryptoErrorAndLeaveNoStaleLibraryError) {
    using Op = DesCipher::Operation;
    // Five plaintext bytes are padded to one whole block, so crypt must report blockSize bytes
    // written.
    std::vector<std::uint8_t> encrypted(DesCipher::outputSize(Op::encrypt, 5));
    const std::array<std::uint8_t, 5> plain = {'h', 'e', 'l', 'l', 'o'};
    const auto sealed = DesCipher::crypt(Op::encrypt, kKey, plain, encrypted);
    ASSERT_TRUE(sealed.ok()) << sealed.status().toString();
    ASSERT_EQ(*sealed, DesCipher::blockSize);

    std::array<std::uint8_t, 8> wrongKey = kKey;
    wrongKey[0] = 'x';
    std::vector<std::uint8_t> room(16);
    // Every case's crypt runs while this array is built, so all four failures happen before the
    // error-queue check below.
    const struct {
        const char* what;
        StatusOr<std::size_t> result;
        CryptoError::Code code;
    } cases[] = {
        {"part of a block", DesCipher::crypt(Op::decrypt, kKey, std::span(encrypted).first(7), room),
         CryptoError::decodeError},
        {"no ciphertext", DesCipher::crypt(Op::decrypt, kKey, {}, room), CryptoError::decodeError},
        {"no room", DesCipher::crypt(Op::encrypt, kKey, plain, std::span(room).first(7)), CryptoError::bufferTooSmall},
        {"bad padding", DesCipher::crypt(Op::decrypt, wrongKey, encrypted, room), CryptoError::decodeError},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.ok()) << c.what;
        EXPECT_EQ(c.result.status().error().domain, CryptoError::domain) << c.what;
        EXPECT_EQ(c.result.status().error().code, c.code) << c.what;
    }
    // No OpenSSL error may be left on the thread's error queue after those failures.
    EXPECT_EQ(ERR_peek_error(), 0u);

    // With the right key the same ciphertext and buffer give back five bytes.
    const auto opened = DesCipher::crypt(Op::decrypt, kKey, encrypted, room);
    ASSERT_TRUE(opened.ok()) << opened.status().toString();
    EXPECT_EQ(std::string(room.begin(), room.begin() + static_cast<long>(*opened)), "hello");
}

TEST(Md5Digest, AnswersTheDigestAsAValue) {
    const std::string text = "abc";
    // digest answers the 16 bytes themselves inside a StatusOr, not a hex string.
    const auto digest = Md5Digest::digest({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(digest.ok()) << digest.status().toString();
    EXPECT_EQ((*digest)[0], 0x90);  // 900150983cd24fb0d6963f7d28e17f72
    EXPECT_EQ((*digest)[15], 0x72);
}
