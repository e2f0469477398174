#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlet {

// DES (ECB, PKCS#7) over the UTF-8 bytes of a text, the ciphertext carried as Base64 text. Stateless; safe
// from any thread. Texts are UTF-8; an absent argument is none.
//
// Key rule: the key text's UTF-8 bytes followed by a zero byte, of which the first 8 are the key; a key text
// shorter than 7 bytes is filled with zero bytes to 8. Parity bits are ignored.
class DesBase64 {
public:
    // The Base64 text of the ciphertext. An absent text is encrypted as the empty text. None when there is
    // no key or the cipher fails; that failure is also written to the system log.
    static std::optional<std::string> encryptUseDES(std::optional<std::string_view> text,
                                                    std::optional<std::string_view> key);

    // The decrypted text. None when the Base64 text is absent, holds a character outside ASCII or does not
    // decode by the lenient reading rules (Base64::decodeLenient), when there is no key, when the ciphertext
    // or its padding is wrong, or when the plaintext is not valid UTF-8. Nothing is logged.
    static std::optional<std::string> decryptUseDES(std::optional<std::string_view> base64,
                                                    std::optional<std::string_view> key);
};

}  // namespace quenlet
