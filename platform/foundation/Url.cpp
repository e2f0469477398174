/*
 * Parses text into a Url in a fixed order: the scheme, then the fragment, then the query, then the
 * authority, then the path, checking each part character by character against its allowed set. It
 * also builds file URLs by percent-encoding a path, and turns such URLs back into local paths by
 * decoding. The small helpers at the top classify single characters by the grammar's character
 * sets.
 */
#include "platform/foundation/Url.h"

#include <cctype>

namespace quenlet {
namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=': return true;
        default: return false;
    }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or a well-formed percent escape.
bool validPart(std::string_view part, std::string_view extra) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '%') {
            // A '%' needs two hex digits inside the part. For example, "%4" at the end of a part
            // fails rather than reading past it.
            if (i + 2 >= part.size()) return false;
            if (!isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Assumes isHex(c) already holds. Letters go through lower case, so 'B' and 'b' both give 11.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    Url url;
    url.text_ = std::string(text);
    // The first colon ends the scheme. No colon at all, or an empty scheme as in ":x", is
    // rejected.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    // scheme is non-empty here, since colon is above 0.
    if (!isAlpha(scheme[0])) return std::nullopt;
    for (char c : scheme)
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    // Only the stored scheme is lower-cased; text_ keeps the input as given.
    for (char c : scheme) url.scheme_.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));

    std::string_view rest = text.substr(colon + 1);
    // The fragment is cut off first, so a '?' after the '#' belongs to it. For example,
    // "h:p?a#b?c" gives fragment "b?c" and query "a".
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        const auto fragment = rest.substr(hash + 1);
        if (!validPart(fragment, ":@/?")) return std::nullopt;
        url.fragment_ = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        const auto query = rest.substr(question + 1);
        if (!validPart(query, ":@/?")) return std::nullopt;
        url.query_ = std::string(query);
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        const auto authority = rest.substr(0, slash);
        if (!validPart(authority, ":@[]")) return std::nullopt;
        url.authority_ = std::string(authority);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // Without "//" the whole rest is the path, as "a@b" in "mailto:a@b".
    if (!validPart(rest, ":@/")) return std::nullopt;
    url.path_ = std::string(rest);
    return url;
}

// Keeps '/', ':', '@', unreserved characters and every sub-delimiter except the apostrophe. Every
// other byte, non-ASCII ones included, becomes %XX in upper-case hex, so a space becomes "%20".
Url Url::fileURL(std::string_view absolutePath) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : absolutePath) {
        if (isUnreserved(static_cast<char>(c)) || c == '/' || (isSubDelim(static_cast<char>(c)) && c != '\'') ||
            c == ':' || c == '@') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[c >> 4]);
            encoded.push_back(kHex[c & 15]);
        }
    }
    // Every character left in `encoded` is one that the authority and path both accept, so parse
    // answers a URL here.
    return *parse("file://" + encoded);
}

std::optional<std::string> Url::filePath() const {
    if (scheme_ != "file") return std::nullopt;
    if (authority_ && !authority_->empty() && *authority_ != "localhost") return std::nullopt;
    if (path_.empty() || path_[0] != '/') return std::nullopt;
    auto decoded = percentDecode(path_);
    // A path that decodes to a zero byte, as from "%00", answers none, as does a malformed escape.
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    return decoded;
}

// Copies bytes through and turns each %XX into one byte, so "a%2Fb" becomes "a/b". A '%' without
// two hex digits after it fails the whole decode instead of being passed through.
std::optional<std::string> Url::percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
        out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
        i += 2;
    }
    return out;
}

}  // namespace quenlet
