#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlet {

// MD5 digests (RFC 1321) of a text as 32 hexadecimal digits. The digest covers the text's UTF-8 bytes up to,
// not including, its first zero byte. An absent text has no digest: none. Safe from any thread.
class MD5Encryption {
public:
    // Lower-case digits.
    static std::optional<std::string> md5by32(std::optional<std::string_view> text);

    // Upper-case digits.
    std::optional<std::string> md5(std::optional<std::string_view> text) const;
};

}  // namespace quenlet
