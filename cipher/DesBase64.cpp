#include "cipher/DesBase64.h"

#include "cipher/StrictUtf8.h"
#include "platform/crypto/DesCipher.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Utf8.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

namespace quenlet {
namespace {

using Key = std::array<std::uint8_t, DesCipher::keySize>;

Key keyFrom(std::string_view text) {
    Key key{};  // zero-filled: a 7-byte key text gets its terminating zero, shorter ones are padded with zeros
    std::memcpy(key.data(), text.data(), std::min(text.size(), key.size()));
    return key;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The reader already refuses bytes above 127 up to the zero character that ends its text; only what lies
// behind that character is left to look at.
bool isAscii(std::string_view text) { return Utf8::isAscii(text.substr(std::min(text.find('\0'), text.size()))); }

}  // namespace

std::optional<std::string> DesBase64::encryptUseDES(std::optional<std::string_view> text,
                                                    std::optional<std::string_view> key) {
    if (key) {
        const auto plain = bytesOf(text.value_or(std::string_view{}));
        std::vector<std::uint8_t> buffer(DesCipher::outputSize(DesCipher::Operation::encrypt, plain.size()));
        const auto result = DesCipher::crypt(DesCipher::Operation::encrypt, keyFrom(*key), plain, buffer);
        if (result.ok()) return Base64::encode(std::span(buffer).first(*result));
    }
    Log::system("DES加密失败");
    return std::nullopt;
}

std::optional<std::string> DesBase64::decryptUseDES(std::optional<std::string_view> base64,
                                                    std::optional<std::string_view> key) {
    if (!base64 || !key || !isAscii(*base64)) return std::nullopt;
    auto bytes = Base64::decodeLenient(*base64);
    if (!bytes) return std::nullopt;
    // Decrypted in place: the plaintext is never longer than the ciphertext.
    const auto result = DesCipher::crypt(DesCipher::Operation::decrypt, keyFrom(*key), *bytes, *bytes);
    if (!result.ok()) return std::nullopt;
    const auto plain = std::span<const std::uint8_t>(*bytes).first(*result);
    if (!StrictUtf8::isValid(plain)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(plain.data()), plain.size());
}

}  // namespace quenlet
