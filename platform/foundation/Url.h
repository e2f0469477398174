#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlet {

// A URI reference parsed by the generic syntax (scheme ":" hier-part ["?" query] ["#" fragment]). Parsing
// checks every character against the grammar, so untrusted text is either a well-formed URL or nothing.
class Url {
public:
    static std::optional<Url> parse(std::string_view text);
    // A file URL for an absolute path, with the path percent-encoded.
    static Url fileURL(std::string_view absolutePath);

    const std::string& text() const { return text_; }
    // Lower-case, as schemes compare case-insensitively.
    const std::string& scheme() const { return scheme_; }
    const std::optional<std::string>& authority() const { return authority_; }
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // The local path of a file URL (empty or "localhost" authority), percent-decoded; none otherwise.
    std::optional<std::string> filePath() const;

    static std::optional<std::string> percentDecode(std::string_view text);

private:
    std::string text_;
    std::string scheme_;
    std::optional<std::string> authority_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace quenlet
