/*
 * Converts text between plain UTF-8 and the script's internal form, where each character above
 * U+FFFF is kept as two three-byte surrogate sequences. toUtf8 joins each high and low surrogate
 * pair back into one four-byte character, turns any unpaired surrogate into U+FFFD and reports
 * that through the optional flag. fromUtf8 first sizes the result with fromUtf8Length and then
 * fills exactly that many bytes with fromUtf8Into, so a caller of fromUtf8Into must give it a
 * buffer of at least fromUtf8Length bytes. All of them decode through decodeAt, which turns bytes
 * that are not a sequence into U+FFFD.
 */
#include "platform/bridge/ScriptString.h"

#include "platform/foundation/Utf8.h"

#include <cstdint>
#include <cstring>

namespace quenlet {
namespace {

// Writes the UTF-8 form of `cp` at `out` (when not null) and answers its length.
std::size_t encodeUtf8(std::uint32_t cp, char* out) {
    // Surrogate code points, 0xD800 to 0xDFFF, are under 0x10000 and so take three bytes, which is
    // the form the internal text uses for them.
    const std::size_t length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    // With a null `out` only the length is answered, which lets fromUtf8Length size the output
    // without writing.
    if (!out) return length;
    if (length == 1) {
        out[0] = static_cast<char>(cp);
    } else if (length == 2) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (length == 3) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out[0] = static_cast<char>(0xF0 | (cp >> 18));
        out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return length;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
    char bytes[4];
    out.append(bytes, encodeUtf8(cp, bytes));
}

constexpr std::uint32_t kReplacement = Utf8::replacement;

// Decodes one sequence at `i` (lenient about surrogates, which the caller handles); answers the code
// point and advances `i`, or answers U+FFFD and skips one byte when the bytes are not a sequence.
std::uint32_t decodeAt(std::string_view s, std::size_t& i, bool allowSurrogates) {
    const auto sequence = Utf8::decode(s.substr(i), allowSurrogates);
    i += sequence.length;
    return sequence.codePoint;
}

}  // namespace

std::string ScriptString::toUtf8(std::string_view internal, bool* loneSurrogate) {
    if (loneSurrogate) *loneSurrogate = false;
    // Surrogates are encoded with a lead byte of 0xED; text without one is already plain UTF-8.
    if (std::memchr(internal.data(), 0xED, internal.size()) == nullptr) return std::string(internal);
    std::string out;
    out.reserve(internal.size());
    std::size_t i = 0;
    while (i < internal.size()) {
        std::uint32_t cp = decodeAt(internal, i, true);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Looks ahead with a copy of the index, so that a next sequence that is not a low
            // surrogate is not consumed and is decoded on its own.
            std::size_t j = i;
            if (j < internal.size()) {
                const std::uint32_t low = decodeAt(internal, j, true);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // For example the pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // U+1F600.
                    appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                    i = j;
                    continue;
                }
            }
            cp = kReplacement;
            if (loneSurrogate) *loneSurrogate = true;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low surrogate reaching this branch had no high surrogate before it.
            cp = kReplacement;
            if (loneSurrogate) *loneSurrogate = true;
        }
        appendUtf8(out, cp);
    }
    return out;
}

bool ScriptString::isAscii(std::string_view text) { return Utf8::isAscii(text); }

std::size_t ScriptString::fromUtf8Length(std::string_view utf8) {
    std::size_t length = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::uint32_t cp = decodeAt(utf8, i, false);
        // A character above U+FFFF becomes two surrogates of three bytes each, hence 6 where UTF-8
        // would take 4.
        length += cp >= 0x10000 ? 6 : encodeUtf8(cp, nullptr);
    }
    return length;
}

void ScriptString::fromUtf8Into(std::string_view utf8, char* out) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::uint32_t cp = decodeAt(utf8, i, false);
        if (cp >= 0x10000) {
            const std::uint32_t v = cp - 0x10000;
            // For U+1F600, v is 0xF600, giving 0xD83D from its top ten bits and 0xDE00 from its
            // low ten.
            out += encodeUtf8(0xD800 + (v >> 10), out);
            out += encodeUtf8(0xDC00 + (v & 0x3FF), out);
        } else {
            out += encodeUtf8(cp, out);
        }
    }
}

std::string ScriptString::fromUtf8(std::string_view utf8) {
    // ASCII text is the same in both forms, so it is copied without decoding.
    if (Utf8::isAscii(utf8)) return std::string(utf8);
    std::string out(fromUtf8Length(utf8), '\0');
    fromUtf8Into(utf8, out.data());
    return out;
}

}  // namespace quenlet
