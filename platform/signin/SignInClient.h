#pragma once

#include "platform/foundation/Value.h"

#include <optional>
#include <string>

namespace quenlet {

class Application;

// The account sign-in client's URL hand-over: it handles the callback URLs of its own scheme
// (QUENLET_SIGNIN_SCHEME, compared case-insensitively) and nothing else.
class SignInClient {
public:
    static bool handleURL(Application& application, const std::string& url,
                          const std::optional<std::string>& sourceApplication, const std::optional<Value>& annotation);
};

}  // namespace quenlet
