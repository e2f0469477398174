#pragma once

#include "platform/foundation/Error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quenlet {

// DES in ECB mode with PKCS#7 padding, one call over a whole message. Built on OpenSSL 3, whose DES lives in
// the `legacy` provider: the cipher is fetched once from a library context of its own that loads `legacy`
// and `default`, so the process-wide default context is left as it is. Safe from any thread.
class DesCipher {
public:
    static constexpr std::size_t keySize = 8;
    static constexpr std::size_t blockSize = 8;

    // Error codes, domain "quenlet.crypto".
    enum Code : long {
        unavailable = 1,    // the cipher could not be loaded
        bufferTooSmall = 2, // the output room cannot hold the result
        decodeError = 3,    // decryption: not a whole number of blocks, or no valid padding
        failed = 4,         // any other failure of the library
    };

    enum class Operation { encrypt, decrypt };

    struct Result {
        std::size_t moved = 0;  // bytes written to the output; 0 on failure
        std::optional<Error> error;
        bool ok() const { return !error; }
    };

    // The output needs room for the input rounded up to the next whole block (encryption) or for the input
    // (decryption). It may be the input itself, starting at the same byte, but must not overlap it otherwise.
    // Every padding byte is checked on decryption. The key's parity bits are ignored.
    static Result crypt(Operation operation, std::span<const std::uint8_t, keySize> key,
                        std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

    // The output room that `crypt` needs.
    static std::size_t outputSize(Operation operation, std::size_t inputSize);
};

}  // namespace quenlet
