#pragma once

#include <string>
#include <string_view>

namespace quenlet {

// Duktape keeps strings in its own extended UTF-8: characters beyond U+FFFF are stored as two encoded
// surrogates, and a lone surrogate is stored as it is. The host speaks plain UTF-8.
class ScriptString {
public:
    // Script text to UTF-8: surrogate pairs are joined, a lone surrogate becomes U+FFFD. When
    // `loneSurrogate` is given it tells whether that happened, i.e. whether the text has no strict UTF-8 form.
    static std::string toUtf8(std::string_view internal, bool* loneSurrogate = nullptr);
    // UTF-8 to script text: characters beyond U+FFFF become surrogate pairs so that the script counts them
    // as two code units; bytes that are not valid UTF-8 become U+FFFD.
    static std::string fromUtf8(std::string_view utf8);
    // The same conversion into caller-provided room of fromUtf8Length() bytes; allocates nothing, never
    // throws, so that it can fill memory owned by the script engine.
    static std::size_t fromUtf8Length(std::string_view utf8);
    static void fromUtf8Into(std::string_view utf8, char* out);
    // True when the text is ASCII, which both forms write alike.
    static bool isAscii(std::string_view text);
};

}  // namespace quenlet
