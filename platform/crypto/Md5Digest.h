#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quenlet {

// The MD5 digest (RFC 1321) of a block of bytes, through OpenSSL's EVP with the algorithm fetched once.
// Safe from any thread.
class Md5Digest {
public:
    using Digest = std::array<std::uint8_t, 16>;

    // None only when the library cannot offer MD5 (a FIPS-only configuration, say).
    static std::optional<Digest> digest(std::span<const std::uint8_t> bytes);
};

}  // namespace quenlet
