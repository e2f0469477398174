/*
 * Checks that Url::parse splits text into a lowercased scheme, authority, path, query and
 * fragment, and returns nothing for malformed text. It also checks that Url::fileURL produces text
 * which parses back to the same filePath, even for paths containing spaces, '#', '?', '%' and
 * non-ASCII bytes.
 */
#include "platform/foundation/Url.h"

#include <gtest/gtest.h>

#include <string>

using namespace quenlet;

TEST(Url, ParsesByTheGenericSyntaxAndRefusesWhatItDoesNotAllow) {
    // The mixed-case scheme is expected back in lowercase, while the percent escape in the query
    // stays undecoded.
    const auto url = Url::parse("QuenLet-SignIn://auth.example/cb/x?code=a%20b&state=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "quenlet-signin");
    EXPECT_EQ(url->authority(), "auth.example");
    EXPECT_EQ(url->path(), "/cb/x");
    EXPECT_EQ(url->query(), "code=a%20b&state=1");
    EXPECT_EQ(url->fragment(), "frag");
    // Each string must be refused, and the streamed value names the failing input in the test
    // output.
    for (const char* bad : {"", "noscheme", ":nothing", "1abc://x", "sch eme://x", "scheme://ho st/", "scheme://x/%zz",
                            "scheme://x/\n", "scheme://x/a%2", "sch\xc3\xa9me:x", "scheme:x#a#b"}) {
        EXPECT_FALSE(Url::parse(bad)) << bad;
    }
}

TEST(Url, FileUrlsRoundTripTheirPaths) {
    for (const std::string path : {"/tmp/a.jsbundle", "/tmp/with space/#hash?q%/\xe4\xb8\xad.js"}) {
        const auto url = Url::fileURL(path);
        const auto parsed = Url::parse(url.text());
        ASSERT_TRUE(parsed) << url.text();
        EXPECT_EQ(parsed->filePath(), path);
    }
    // filePath must yield nothing for a file URL that names a host, for a non-file scheme, and for
    // an escaped NUL byte in the path.
    EXPECT_FALSE(Url::parse("file://otherhost/etc/passwd")->filePath());
    EXPECT_FALSE(Url::parse("https://example.invalid/a.js")->filePath());
    EXPECT_FALSE(Url::parse("file:///a%00b")->filePath());
}
