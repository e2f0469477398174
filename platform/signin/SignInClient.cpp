/*
 * Claims a URL only when its parsed scheme equals the QUENLET_SIGNIN_SCHEME variable, lowercased;
 * an unset or empty variable or an unparsable URL is declined.
 */
#include "platform/signin/SignInClient.h"

#include "platform/foundation/Url.h"

#include <cctype>
#include <cstdlib>

namespace quenlet {

bool SignInClient::handleURL(Application&, const std::string& url, const std::optional<std::string>&,
                             const std::optional<Value>&) {
    const char* configured = std::getenv("QUENLET_SIGNIN_SCHEME");
    if (!configured || !*configured) return false;
    const auto parsed = Url::parse(url);
    if (!parsed) return false;
    std::string scheme = configured;
    // So a configured "MyApp" matches a parsed scheme "myapp".
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return parsed->scheme() == scheme;
}

}  // namespace quenlet
