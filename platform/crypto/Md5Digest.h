#pragma once

#include "platform/foundation/StatusOr.h"

#include <array>
#include <cstdint>
#include <span>

namespace quenlet {

// The MD5 digest (RFC 1321) of a block of bytes, through OpenSSL's EVP with the algorithm fetched once.
// Safe from any thread.
class Md5Digest {
public:
    using Digest = std::array<std::uint8_t, 16>;

    // Fails only when the library cannot offer MD5 (a FIPS-only configuration, say), with a CryptoError.
    static StatusOr<Digest> digest(std::span<const std::uint8_t> bytes);
};

}  // namespace quenlet
