/*
 * Tests URL parsing and file URLs, which URLs the sign-in client accepts, and how the bundle
 * updater chooses between an installed update and the shipped bundle. ScopedEnv and TempDir point
 * environment variables and folders at throwaway places: ScopedEnv puts back whatever was set
 * before, and TempDir gives each object its own folder and deletes it with everything in it when
 * the object goes.
 */
#include "platform/foundation/ExitRequest.h"
#include "platform/foundation/Url.h"
#include "platform/signin/SignInClient.h"
#include "platform/ui/Application.h"
#include "platform/updater/BundleUpdater.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace quenlet;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
public:
    // name_ keeps the caller's pointer, not a copy, so the name must outlive this object; the
    // string literals used here do.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was unset before is unset again rather than left holding an empty value.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct TempDir {
    // The process id keeps concurrent test runs apart, and the object's address keeps two TempDirs
    // of one test apart.
    fs::path path = fs::temp_directory_path() / ("quenlet-ui-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
    void write(const fs::path& relative, const std::string& content) const {
        // Missing parents are made first so nested paths such as update/manifest.json can be
        // written in one call.
        fs::create_directories((path / relative).parent_path());
        std::ofstream(path / relative) << content;
    }
};

}  // namespace

TEST(Url, ParsesByTheGenericSyntaxAndRefusesWhatItDoesNotAllow) {
    const auto url = Url::parse("QuenLet-SignIn://auth.example/cb/x?code=a%20b&state=1#frag");
    ASSERT_TRUE(url);
    // The scheme comes back lower-cased, while the query keeps its percent escapes undecoded.
    EXPECT_EQ(url->scheme(), "quenlet-signin");
    EXPECT_EQ(url->authority(), "auth.example");
    EXPECT_EQ(url->path(), "/cb/x");
    EXPECT_EQ(url->query(), "code=a%20b&state=1");
    EXPECT_EQ(url->fragment(), "frag");
    // Refused in turn: empty text, no colon, an empty scheme, a scheme starting with a digit,
    // spaces in the scheme or host, a bad or cut-off percent escape, a raw control character,
    // bytes outside ASCII in the scheme and a second '#'.
    for (const char* bad : {"", "noscheme", ":nothing", "1abc://x", "sch eme://x", "scheme://ho st/", "scheme://x/%zz",
                            "scheme://x/\n", "scheme://x/a%2", "sch\xc3\xa9me:x", "scheme:x#a#b"}) {
        EXPECT_FALSE(Url::parse(bad)) << bad;
    }
}

TEST(Url, FileUrlsRoundTripTheirPaths) {
    // The second path holds a space, '#', '?', '%' and bytes outside ASCII, which fileURL must
    // escape for parse to give the same path back.
    for (const std::string path : {"/tmp/a.jsbundle", "/tmp/with space/#hash?q%/\xe4\xb8\xad.js"}) {
        const auto url = Url::fileURL(path);
        const auto parsed = Url::parse(url.text());
        ASSERT_TRUE(parsed) << url.text();
        EXPECT_EQ(parsed->filePath(), path);
    }
    // filePath is empty for another host, for a scheme other than file, and where an escape
    // decodes to a NUL byte.
    EXPECT_FALSE(Url::parse("file://otherhost/etc/passwd")->filePath());
    EXPECT_FALSE(Url::parse("https://example.invalid/a.js")->filePath());
    EXPECT_FALSE(Url::parse("file:///a%00b")->filePath());
}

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
    // The configured scheme matches in any letter case, with or without an authority; a longer
    // scheme sharing its prefix, the name used as a host under https, text with no colon and a URL
    // that fails to parse are all turned away.
    for (const auto& c : cases)
        EXPECT_EQ(SignInClient::handleURL(Application::shared(), c.url, std::nullopt, std::nullopt), c.handled) << c.url;
}

TEST(SignInClient, WithoutAConfiguredSchemeItHandlesNothing) {
    ::unsetenv("QUENLET_SIGNIN_SCHEME");
    // No ScopedEnv wraps this, so the variable stays unset after the test.
    EXPECT_FALSE(SignInClient::handleURL(Application::shared(), "quenlet://cb", std::nullopt, std::nullopt));
}

TEST(BundleUpdater, AnUpdateForThisBuildWinsElseTheShippedBundle) {
    TempDir resources, data;
    resources.write("main.jsbundle", "shipped");
    ScopedEnv r("QUENLET_RESOURCES", resources.path.string());
    ScopedEnv d("QUENLET_DATA", data.path.string());
    const auto shipped = Url::fileURL((resources.path / "main.jsbundle").string()).text();
    const auto updated = Url::fileURL((data.path / "update" / "main.jsbundle").string()).text();

    EXPECT_EQ(BundleUpdater::bundleURL(), shipped) << "no update installed";
    data.write("update/main.jsbundle", "update");
    // The update is used only once manifest.json parses and names this build; a missing manifest,
    // another build or broken JSON each fall back to the shipped bundle.
    EXPECT_EQ(BundleUpdater::bundleURL(), shipped) << "an update without a manifest is not trusted to fit";
    data.write("update/manifest.json", R"({"build": "some other build"})");
    EXPECT_EQ(BundleUpdater::bundleURL(), shipped);
    data.write("update/manifest.json", "{not json");
    EXPECT_EQ(BundleUpdater::bundleURL(), shipped);
    data.write("update/manifest.json", Value{{"build", BundleUpdater::buildIdentity()}}.dump());
    EXPECT_EQ(BundleUpdater::bundleURL(), updated);
}

TEST(BundleUpdater, NoBundleAtAllIsAnExitRequestThatSaysWhereItLooked) {
    TempDir empty;
    ScopedEnv r("QUENLET_RESOURCES", empty.path.string());
    ScopedEnv d("QUENLET_DATA", (empty.path / "data").string());
    // The updater does not end the process from inside the loop: the application does, after teardown.
    try {
        BundleUpdater::bundleURL();
        ADD_FAILURE() << "a missing bundle must not give a URL";
    } catch (const ExitRequest& request) {
        EXPECT_EQ(request.status(), 66);
        // The message names both places looked at, the update path before the shipped one.
        EXPECT_THAT(request.what(), testing::MatchesRegex(
                                        "fatal: no script bundle found; looked at .*data/update/main.jsbundle .*and .*main.jsbundle"));
    }
}
