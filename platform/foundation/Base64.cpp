#include "platform/foundation/Base64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quenlet {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12 bits of input map to two output characters at once.
struct PairTable {
    std::array<std::array<char, 2>, 4096> pairs{};
    constexpr PairTable() {
        for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    }
};
constexpr PairTable kPairs;

// Character classes of the readers: 0..63 is a digit's value, the rest are negative.
enum : std::int8_t { kSpace = -1, kPad = -2, kEnd = -3, kInvalid = -4 };

struct ClassTable {
    std::array<std::int8_t, 256> of{};
    constexpr ClassTable() {
        for (auto& c : of) c = kInvalid;
        for (int i = 0; i < 64; ++i) of[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
        for (unsigned char c : {9, 10, 11, 12, 13, 32}) of[c] = kSpace;
        of['='] = kPad;
        of[0] = kEnd;
    }
};
constexpr ClassTable kClass;

// One table per position in a group of four, each holding the digit's bits already shifted into place, so a
// whole group decodes with four lookups and three ORs. Anything outside the alphabet sets kBad.
constexpr std::uint32_t kBad = 1u << 24;

struct GroupTables {
    std::array<std::array<std::uint32_t, 256>, 4> at{};
    constexpr GroupTables() {
        const ClassTable classes;
        for (int pos = 0; pos < 4; ++pos) {
            for (int c = 0; c < 256; ++c) {
                // The table holds small class numbers and -1 for "not in the alphabet", not characters.
                const int v = classes.of[c];  // NOLINT(bugprone-signed-char-misuse,cert-str34-c)
                at[pos][c] = v >= 0 ? static_cast<std::uint32_t>(v) << (18 - 6 * pos) : kBad;
            }
        }
    }
};
constexpr GroupTables kGroup;

inline std::uint32_t group(const unsigned char* s) {
    return kGroup.at[0][s[0]] | kGroup.at[1][s[1]] | kGroup.at[2][s[2]] | kGroup.at[3][s[3]];
}

inline std::uint8_t* put3(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
    return out + 3;
}

// Stores the three bytes of `v` as put3 does, with one byte after them that is not part of the output.
inline void put3AndOneMore(std::uint8_t* out, std::uint32_t v) {
    std::uint32_t word = v << 8;
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
    std::memcpy(out, &word, 4);
}

inline bool isSpace(unsigned char c) { return kClass.of[c] == kSpace; }

#if defined(__x86_64__) || defined(__i386__)
#define QUENLET_BASE64_AVX2 1

// 24 bytes or 32 characters at a step with AVX2, which x86-64 processors have had since 2013; the scalar code
// does the rest, and all of it where the processor lacks AVX2.
// The detection is run here, not left to its own constructor, which may come after this one.
const bool kHaveAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// Writes the text of as many whole 24-byte steps as can be read 16 bytes at a time; answers the bytes used.
__attribute__((target("avx2"))) std::size_t encodeAvx2(const std::uint8_t* in, std::size_t n, char* out) {
    const __m256i spread = _mm256_broadcastsi128_si256(_mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
    const __m256i offsets = _mm256_broadcastsi128_si256(_mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                                                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                                                      '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0));
    std::size_t used = 0;
    // Each half of the register takes twelve bytes of its own, read sixteen at a time. Each 32-bit lane gets
    // the bytes b1 b0 b2 b1 of its group of three, so that two 16-bit multiplies can move the four 6-bit
    // digits each into a byte of its own; a digit becomes its character by an offset chosen by its range
    // (A-Z, a-z, 0-9, "+", "/").
    for (; used + 28 <= n; used += 24, out += 32) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + used));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + used + 12));
        const __m256i v =
            _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1), spread);
        const __m256i high =
            _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
        const __m256i low =
            _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
        const __m256i digits = _mm256_or_si256(high, low);
        __m256i range = _mm256_subs_epu8(digits, _mm256_set1_epi8(51));
        const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), digits);
        range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        const __m256i text = _mm256_add_epi8(digits, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    }
    return used;
}

// Reads 32 characters per step while at least `limit` characters are left and stores 32 bytes for each
// 24 decoded (the caller leaves room); answers the characters read, and sets `bad` when a character
// outside the alphabet ("=" included) was among them.
__attribute__((target("avx2"))) std::size_t decodeAvx2(const unsigned char* s, std::size_t n, std::size_t limit,
                                                       std::uint8_t* out, bool& bad) {
    // A character is in the alphabet when the classes of its low and high half share no bit; its digit is
    // the character plus an offset chosen by the high half ("/" shares it with "+" and is moved down one).
    const __m256i classLow = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A));
    const __m256i classHigh = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10));
    const __m256i offsets =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i pack =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    // The twelve bytes of each half, brought together.
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    __m256i foreign = _mm256_setzero_si256();
    std::size_t used = 0;
    for (; used + limit <= n; used += 32, out += 24) {
        const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + used));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
        const __m256i low = _mm256_and_si256(text, nibble);
        foreign = _mm256_or_si256(
            foreign, _mm256_and_si256(_mm256_shuffle_epi8(classLow, low), _mm256_shuffle_epi8(classHigh, high)));
        const __m256i slash = _mm256_cmpeq_epi8(text, _mm256_set1_epi8('/'));
        const __m256i digits = _mm256_add_epi8(text, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(slash, high)));
        const __m256i pairs = _mm256_maddubs_epi16(digits, _mm256_set1_epi32(0x01400140));
        const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), join);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    }
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(foreign, _mm256_setzero_si256())) != -1) bad = true;
    return used;
}
#endif
}  // namespace

std::size_t Base64::encodedLength(std::size_t byteCount) { return (byteCount + 2) / 3 * 4; }

void Base64::encodeInto(std::span<const std::uint8_t> bytes, char* out) {
    std::size_t n = bytes.size();
    const std::uint8_t* in = bytes.data();
#ifdef QUENLET_BASE64_AVX2
    if (kHaveAvx2) {
        const std::size_t used = encodeAvx2(in, n, out);
        in += used;
        out += used / 3 * 4;
        n -= used;
    }
#endif
    // Six bytes to eight characters per step, read as one big-endian word while eight bytes are left to read.
    for (; n >= 8; n -= 6, in += 6, out += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, in, 8);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        const auto a = static_cast<std::uint32_t>(w >> 40);
        const auto b = static_cast<std::uint32_t>(w >> 16) & 0xffffff;
        std::memcpy(out, kPairs.pairs[a >> 12].data(), 2);
        std::memcpy(out + 2, kPairs.pairs[a & 0xfff].data(), 2);
        std::memcpy(out + 4, kPairs.pairs[b >> 12].data(), 2);
        std::memcpy(out + 6, kPairs.pairs[b & 0xfff].data(), 2);
    }
    for (; n >= 3; n -= 3, in += 3, out += 4) {
        const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        std::memcpy(out, kPairs.pairs[v >> 12].data(), 2);
        std::memcpy(out + 2, kPairs.pairs[v & 0xfff].data(), 2);
    }
    switch (n) {
        case 1:
            out[0] = kAlphabet[in[0] >> 2];
            out[1] = kAlphabet[(in[0] & 0x3) << 4];
            out[2] = out[3] = '=';
            break;
        case 2:
            out[0] = kAlphabet[in[0] >> 2];
            out[1] = kAlphabet[(in[0] & 0x3) << 4 | in[1] >> 4];
            out[2] = kAlphabet[(in[1] & 0xf) << 2];
            out[3] = '=';
            break;
        default: break;
    }
}

std::string Base64::encode(std::span<const std::uint8_t> bytes) {
    std::string text(encodedLength(bytes.size()), '\0');
    encodeInto(bytes, text.data());
    return text;
}

std::optional<std::vector<std::uint8_t>> Base64::decodeStrict(std::string_view text) {
    const std::size_t n = text.size();
    if (n % 4 != 0) return std::nullopt;
    if (n == 0) return std::vector<std::uint8_t>{};
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t pads = s[n - 1] != '=' ? 0 : s[n - 2] != '=' ? 1 : 2;

    std::vector<std::uint8_t> bytes(n / 4 * 3 - pads);
    std::uint8_t* out = bytes.data();
    const unsigned char* last = s + n - 4;
    // Every group but the last stores four bytes, the fourth of which the next group overwrites, and
    // characters outside the alphabet are collected and checked once at the end: no branch per group.
    std::uint32_t seen = 0;
#ifdef QUENLET_BASE64_AVX2
    // Steps of 32 characters while 48 are left: the last group stays for the padding rules below, and the
    // eight bytes stored beyond each step's 24 still fall inside the output (16 characters are left, ten
    // bytes at the least).
    if (kHaveAvx2 && n >= 48) {
        bool bad = false;
        const std::size_t used = decodeAvx2(s, n, 48, out, bad);
        if (bad) return std::nullopt;
        s += used;
        out += used / 4 * 3;
    }
#endif
    for (; s < last; s += 4, out += 3) {
        const std::uint32_t v = group(s);
        seen |= v;
        put3AndOneMore(out, v);
    }
    if (seen & kBad) return std::nullopt;
    std::uint32_t v = kGroup.at[0][s[0]] | kGroup.at[1][s[1]];
    if (pads < 2) v |= kGroup.at[2][s[2]];
    if (pads < 1) v |= kGroup.at[3][s[3]];
    if (v & kBad) return std::nullopt;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    if (pads < 2) out[1] = static_cast<std::uint8_t>(v >> 8);
    if (pads < 1) out[2] = static_cast<std::uint8_t>(v);
    return bytes;
}

std::optional<std::vector<std::uint8_t>> Base64::decodeLenient(std::string_view text) {
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::uint8_t* out = bytes.data();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = s + text.size();

    std::uint32_t bits = 0;
    int digits = 0;  // digits of the current group seen so far
    while (s < end) {
        if (digits == 0) {
            // Whole groups without white space take the fast path.
            while (end - s >= 4) {
                const std::uint32_t v = group(s);
                if (v & kBad) break;
                out = put3(out, v);
                s += 4;
            }
            if (s == end) break;
        }
        const int c = kClass.of[*s++];  // NOLINT(bugprone-signed-char-misuse,cert-str34-c): a class number, -1 for none
        if (c >= 0) {
            bits = bits << 6 | static_cast<std::uint32_t>(c);
            if (++digits == 4) {
                out = put3(out, bits);
                bits = 0;
                digits = 0;
            }
            continue;
        }
        if (c == kSpace) continue;
        if (c == kEnd) break;
        if (c != kPad || digits < 2) return std::nullopt;

        if (digits == 2) {
            while (s < end && isSpace(*s)) ++s;
            if (s == end || *s != '=') return std::nullopt;
            ++s;
            if (bits & 0xf) return std::nullopt;
            *out++ = static_cast<std::uint8_t>(bits >> 4);
        } else {
            if (bits & 0x3) return std::nullopt;
            *out++ = static_cast<std::uint8_t>(bits >> 10);
            *out++ = static_cast<std::uint8_t>(bits >> 2);
        }
        digits = 0;
        while (s < end && isSpace(*s)) ++s;
        if (s < end && *s != 0) return std::nullopt;
        break;
    }
    if (digits != 0) return std::nullopt;
    const auto size = static_cast<std::size_t>(out - bytes.data());
    if (size == 0) return std::nullopt;
    bytes.resize(size);
    return bytes;
}

}  // namespace quenlet
