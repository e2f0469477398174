// Decryption of arbitrary Base64 text under arbitrary keys: no crash, no sanitizer report, and whatever
// decrypts is valid UTF-8 that encrypts back to the same ciphertext bytes. The input, read as a plaintext,
// must also survive a round trip.
#include "Check.h"
#include "ReferenceBase64.h"
#include "cipher/DesBase64.h"
#include "cipher/StrictUtf8.h"

#include <algorithm>

using namespace quenlet;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte tells how many of the following bytes make the key (up to 11, to reach past 8).
    const std::size_t keySize = std::min<std::size_t>(data[0] % 12, size - 1);
    const std::string_view key(reinterpret_cast<const char*>(data + 1), keySize);
    const std::string_view text(reinterpret_cast<const char*>(data + 1 + keySize), size - 1 - keySize);

    if (const auto plain = DesBase64::decryptUseDES(text, key)) {
        check(StrictUtf8::isValid({reinterpret_cast<const std::uint8_t*>(plain->data()), plain->size()}),
              "decrypted text is UTF-8");
        const auto again = DesBase64::encryptUseDES(*plain, key);
        check(again && fuzz::referenceLenient(*again) == fuzz::referenceLenient(text),
              "decrypted text encrypts to the same ciphertext");
    }

    const auto cipher = DesBase64::encryptUseDES(text, key);
    check(cipher.has_value(), "encryption with a key succeeds");
    const bool utf8 = StrictUtf8::isValid({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    check(DesBase64::decryptUseDES(*cipher, key) == (utf8 ? std::optional<std::string>(text) : std::nullopt),
          "encrypted text decrypts back");
    return 0;
}
