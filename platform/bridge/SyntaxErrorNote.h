#pragma once

#include <optional>
#include <string>
#include <string_view>

struct duk_hthread;
typedef struct duk_hthread duk_context;

namespace quenlet {

// What the log adds under a syntax error in the bundle: the text of the line the engine names, and that the
// engine reads ES5.1. Code written for a newer language (let, arrow functions, classes, template literals)
// fails here with a bare "parse error" or "empty expression not allowed", often reported on a later line.
class SyntaxErrorNote {
public:
    // The longest part of a line shown, in bytes (a minified bundle is one long line).
    static constexpr std::size_t kShownBytes = 200;

    // The note for the error on the stack top when it is a SyntaxError with a line number, else empty.
    // Reads the error through protected calls and leaves the stack as it was.
    static std::string of(duk_context* ctx, std::string_view source);
    // "    line N: <text>" (cut after kShownBytes, at a character boundary) and the line on ES5.1; the line's
    // text is left out when the source has no such line.
    static std::string describe(std::string_view source, long line);
    // Line `line` (from 1) without its terminator, counting lines as the engine does: LF, CR, CRLF, U+2028
    // and U+2029 each end one. None when the source has no such line.
    static std::optional<std::string_view> lineOf(std::string_view source, long line);
};

}  // namespace quenlet
