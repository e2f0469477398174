/*
 * Checks that SignInClient::handleURL accepts a URL only when its scheme matches
 * QUENLET_SIGNIN_SCHEME, ignoring case, and refuses every URL when that variable is unset.
 */
#include "platform/signin/SignInClient.h"
#include "platform/ui/Application.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace quenlet;
using quenlet::test::ScopedEnv;

// The configured scheme has mixed case, so both lower- and upper-case URLs must match it. Refused
// cases: a longer scheme sharing the prefix, the scheme used as an https host, the bare scheme
// with no colon, a query holding angle brackets, and the empty string.
TEST(SignInClient, HandlesOnlyWellFormedURLsOfItsSchemeCaseInsensitively) {
    ScopedEnv scheme("QUENLET_SIGNIN_SCHEME", "Com.Example.SignIn");
    const struct {
        const char* url;
        bool handled;
    } cases[] = {
        {"com.example.signin://oauth2callback?code=x", true},
        {"COM.EXAMPLE.SIGNIN:/cb", true},
        {"com.example.signin.evil://cb", false},
        {"https://com.example.signin/cb", false},
        {"com.example.signin", false},
        {"com.example.signin://cb?code=<script>", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SignInClient::handleURL(Application::shared(), c.url, std::nullopt, std::nullopt), c.handled)
            << c.url;
}

TEST(SignInClient, WithoutAConfiguredSchemeItHandlesNothing) {
    ::unsetenv("QUENLET_SIGNIN_SCHEME");
    EXPECT_FALSE(SignInClient::handleURL(Application::shared(), "quenlet://cb", std::nullopt, std::nullopt));
}
