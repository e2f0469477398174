#pragma once

#include "platform/crypto/CryptoError.h"
#include "platform/foundation/StatusOr.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace quenlet {

// DES in ECB mode with PKCS#7 padding, one call over a whole message. Built on OpenSSL 3, whose DES lives in
// the `legacy` provider: the cipher is fetched once from a library context of its own that loads `legacy`
// and `default`, so the process-wide default context is left as it is. Safe from any thread.
class DesCipher {
public:
    static constexpr std::size_t keySize = 8;
    static constexpr std::size_t blockSize = 8;

    enum class Operation { encrypt, decrypt };

    // The output needs room for the input rounded up to the next whole block (encryption) or for the input
    // (decryption). It may be the input itself, starting at the same byte, but must not overlap it otherwise.
    // Every padding byte is checked on decryption. The key's parity bits are ignored. Answers the number of
    // bytes written to the output; a failure carries a CryptoError.
    static StatusOr<std::size_t> crypt(Operation operation, std::span<const std::uint8_t, keySize> key,
                                       std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

    // The output room that `crypt` needs.
    static std::size_t outputSize(Operation operation, std::size_t inputSize);
};

}  // namespace quenlet
