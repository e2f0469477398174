#include "platform/bridge/SyntaxErrorNote.h"

#include "platform/bridge/ScriptBoundary.h"

namespace quenlet {
namespace {

constexpr const char kEngineNote[] =
    "    the engine reads ES5.1: no let/const, arrow functions, classes or template literals";

// The length of the line terminator at `at`, or 0 where none starts.
std::size_t terminatorAt(std::string_view source, std::size_t at) {
    if (source[at] == '\n') return 1;
    if (source[at] == '\r') return at + 1 < source.size() && source[at + 1] == '\n' ? 2 : 1;
    // U+2028 and U+2029 in UTF-8: E2 80 A8 and E2 80 A9.
    if (source.compare(at, 3, "\xE2\x80\xA8") == 0 || source.compare(at, 3, "\xE2\x80\xA9") == 0) return 3;
    return 0;
}

// At most `limit` bytes of `text`, cut before a UTF-8 continuation byte rather than inside a character.
std::string_view cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::optional<std::string_view> SyntaxErrorNote::lineOf(std::string_view source, long line) {
    if (line < 1) return std::nullopt;
    std::size_t start = 0;
    long current = 1;
    for (std::size_t at = 0; at < source.size();) {
        const std::size_t terminator = terminatorAt(source, at);
        if (terminator == 0) {
            ++at;
            continue;
        }
        if (current == line) return source.substr(start, at - start);
        at += terminator;
        start = at;
        ++current;
    }
    if (current == line) return source.substr(start);
    return std::nullopt;
}

std::string SyntaxErrorNote::describe(std::string_view source, long line) {
    std::string note;
    if (const auto text = lineOf(source, line)) {
        const std::string_view shown = cut(*text, kShownBytes);
        note = "    line " + std::to_string(line) + ": " + std::string(shown) +
               (shown.size() < text->size() ? " ..." : "") + "\n";
    }
    return note + kEngineNote;
}

std::string SyntaxErrorNote::of(duk_context* ctx, std::string_view source) {
    if (duk_get_error_code(ctx, -1) != DUK_ERR_SYNTAX_ERROR) return {};
    double line = 0;
    // The property read may run script (an accessor), so it is protected like any other.
    const bool read = ScriptBoundary::protect(ctx, [&line](duk_context* c) -> duk_ret_t {
        duk_get_prop_literal(c, -1, "lineNumber");
        line = duk_get_number_default(c, -1, 0);
        duk_pop(c);
        return 0;
    });
    duk_pop(ctx);
    // Without a usable line number the note on ES5.1 still applies.
    const bool known = read && line >= 1 && line <= 2147483647.0;
    return describe(source, known ? static_cast<long>(line) : 0);
}

}  // namespace quenlet
