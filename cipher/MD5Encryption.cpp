/*
 * Computes the MD5 digest of a text up to its first zero byte and writes it as 32 hexadecimal
 * digits: lower-case from the static md5by32, upper-case from the member md5, both through one
 * shared helper.
 */
#include "cipher/MD5Encryption.h"

#include "platform/crypto/Md5Digest.h"

#include <cstdint>
#include <span>

namespace quenlet {
namespace {

std::optional<std::string> hexDigest(std::optional<std::string_view> text, const char (&digits)[17]) {
    if (!text) return std::nullopt;
    // With no zero byte, find gives npos and substr keeps the whole text; "ab\0c" is digested as
    // "ab".
    const std::string_view input = text->substr(0, text->find('\0'));
    const auto digest = Md5Digest::digest({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
    if (!digest.ok()) return std::nullopt;
    std::string hex(digest->size() * 2, '0');
    for (std::size_t i = 0; i < digest->size(); ++i) {
        // Each digest byte gives two digits, high nibble first: 0x3f becomes "3f" or "3F".
        hex[2 * i] = digits[(*digest)[i] >> 4];
        hex[2 * i + 1] = digits[(*digest)[i] & 0xf];
    }
    return hex;
}

}  // namespace

std::optional<std::string> MD5Encryption::md5by32(std::optional<std::string_view> text) {
    return hexDigest(text, "0123456789abcdef");
}

std::optional<std::string> MD5Encryption::md5(std::optional<std::string_view> text) const {
    return hexDigest(text, "0123456789ABCDEF");
}

}  // namespace quenlet
