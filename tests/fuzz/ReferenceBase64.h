/*
 * Reference Base64 decoders for the fuzz targets. Both map each digit to six bits through a lookup
 * in one alphabet and pack those bits into bytes with fromDigits. The strict reader wants padded
 * groups of four and ignores leftover bits. The lenient reader skips whitespace, stops at a NUL,
 * checks the padding, rejects nonzero leftover bits and treats an empty result as a failure.
 */
#pragma once

// Deliberately plain Base64 readers, written straight from the reading rules, to hold the fast table-driven
// readers against.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlet::fuzz {

using Bytes = std::vector<std::uint8_t>;

// Returns the digit's position in the alphabet, 0 to 63, or -1 for any other character, '='
// included.
inline int digitValue(char c) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto at = alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

inline bool isWhiteSpace(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

// The digits' bits, 8 at a time; `checkRest` demands that the bits left over are zero.
inline std::optional<Bytes> fromDigits(std::string_view digits, bool checkRest) {
    // Holds one int per bit, most significant first, so each digit adds six entries.
    std::vector<int> bits;
    for (char c : digits)
        for (int b = 5; b >= 0; --b) bits.push_back((digitValue(c) >> b) & 1);
    Bytes out;
    std::size_t i = 0;
    // Only whole bytes are emitted: three digits give 18 bits, which make two bytes with two bits
    // left over.
    for (; i + 8 <= bits.size(); i += 8) {
        int byte = 0;
        for (int b = 0; b < 8; ++b) byte = byte << 1 | bits[i + b];
        out.push_back(static_cast<std::uint8_t>(byte));
    }
    // With checkRest, any set leftover bit rejects the input; without it, those bits are dropped.
    for (; checkRest && i < bits.size(); ++i)
        if (bits[i]) return std::nullopt;
    return out;
}

inline std::optional<Bytes> referenceStrict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pads = 0;
    while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    // More than two trailing '=' signs can never be valid padding.
    if (pads > 2) return std::nullopt;
    const std::string_view digits = text.substr(0, text.size() - pads);
    for (char c : digits)
        if (digitValue(c) < 0) return std::nullopt;
    if (pads > 0 && digits.size() % 4 != 4 - pads) return std::nullopt;
    // Leftover bits are not checked here, so a final digit whose low bits are nonzero is still
    // accepted.
    return fromDigits(digits, false);
}

inline std::optional<Bytes> referenceLenient(std::string_view text) {
    // Everything from the first NUL onward is ignored, as though the text ended there.
    text = text.substr(0, text.find('\0'));
    std::string digits;
    std::size_t i = 0;
    // Whitespace is skipped and any non-digit rejects, up to the first '=', which starts the
    // padding.
    for (; i < text.size() && text[i] != '='; ++i) {
        if (isWhiteSpace(text[i])) continue;
        if (digitValue(text[i]) < 0) return std::nullopt;
        digits += text[i];
    }
    if (i < text.size()) {
        // One digit cannot hold a byte, so padding after 0 or 1 digits in the last group rejects.
        // Two digits need two '=' signs and three digits need one.
        const std::size_t partial = digits.size() % 4;
        if (partial < 2) return std::nullopt;
        std::size_t wanted = 4 - partial;
        // The '=' signs may be separated by whitespace; any other character met before enough '='
        // signs rejects.
        for (; i < text.size() && wanted > 0; ++i) {
            if (text[i] == '=')
                --wanted;
            else if (!isWhiteSpace(text[i]))
                return std::nullopt;
        }
        if (wanted > 0) return std::nullopt;
        // After the padding, only whitespace may follow.
        for (; i < text.size(); ++i)
            if (!isWhiteSpace(text[i])) return std::nullopt;
    } else if (digits.size() % 4 != 0) {
        // Without padding, the digits must fill whole groups of four.
        return std::nullopt;
    }
    auto bytes = fromDigits(digits, true);
    // Text that yields no bytes, such as an empty or all-whitespace string, is a failure rather
    // than an empty result.
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

}  // namespace quenlet::fuzz
