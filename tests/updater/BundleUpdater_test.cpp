/*
 * Tests how BundleUpdater::bundleURL picks the script bundle: an installed update whose manifest
 * names this build, else the shipped bundle under QUENLET_RESOURCES, else an ExitRequest with
 * status 66 saying what went wrong. Each test points QUENLET_RESOURCES and QUENLET_DATA at
 * throwaway folders through ScopedEnv and TempDir, which put the variables back and remove the
 * folders when the test ends.
 */
#include "platform/foundation/ExitRequest.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/updater/BundleUpdater.h"
#include "support/ScopedEnv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

using namespace quenlet;
using quenlet::test::ScopedEnv;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    // Process id plus object address keeps each folder distinct, across concurrent runs and
    // between the two TempDirs one test makes.
    fs::path path = fs::temp_directory_path() / ("quenlet-updater-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
    void write(const fs::path& relative, const std::string& content) const {
        fs::create_directories((path / relative).parent_path());
        std::ofstream(path / relative) << content;
    }
};

}  // namespace

TEST(BundleUpdater, AnUpdateForThisBuildWinsElseTheShippedBundle) {
    TempDir resources, data;
    resources.write("main.jsbundle", "shipped");
    ScopedEnv r("QUENLET_RESOURCES", resources.path.string());
    ScopedEnv d("QUENLET_DATA", data.path.string());
    const auto shipped = Url::fileURL((resources.path / "main.jsbundle").string()).text();
    const auto updated = Url::fileURL((data.path / "update" / "main.jsbundle").string()).text();

    EXPECT_EQ(BundleUpdater::bundleURL(), shipped) << "no update installed";
    data.write("update/main.jsbundle", "update");
    // The update's file alone is not enough; the steps that follow show the manifest must also
    // parse and its build must equal buildIdentity().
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
    // The data folder is never created, so there is no update to find and only the missing shipped
    // bundle remains.
    ScopedEnv d("QUENLET_DATA", (empty.path / "data").string());
    // The updater does not end the process from inside the loop: the application does, after teardown.
    try {
        BundleUpdater::bundleURL();
        ADD_FAILURE() << "a missing bundle must not give a URL";
    } catch (const ExitRequest& request) {
        EXPECT_EQ(request.status(), 66);
        // The update path is listed before the shipped one.
        EXPECT_THAT(request.what(),
                    testing::MatchesRegex(
                        "fatal: no script bundle found; looked at .*data/update/main.jsbundle .*and .*main.jsbundle"));
    }
}

TEST(BundleUpdater, AShippedBundleThatCannotBeReadIsTheSameExitRequestWithTheReason) {
    TempDir resources, data;
    ScopedEnv r("QUENLET_RESOURCES", resources.path.string());
    ScopedEnv d("QUENLET_DATA", data.path.string());
    // A directory in the bundle's place: what no permission, not even root's, makes readable.
    fs::create_directories(resources.path / "main.jsbundle");
    try {
        BundleUpdater::bundleURL();
        ADD_FAILURE() << "a directory is no bundle";
    } catch (const ExitRequest& request) {
        EXPECT_EQ(request.status(), 66);
        // The reason is the operating system's text for reading a directory, so this message
        // differs from the one for a bundle that is missing.
        EXPECT_THAT(request.what(),
                    testing::MatchesRegex("fatal: cannot read the script bundle .*main.jsbundle: Is a directory"));
    }

    // An update that cannot be read is passed over for the shipped bundle.
    fs::remove(resources.path / "main.jsbundle");
    resources.write("main.jsbundle", "shipped");
    // The update is a directory too but has a matching manifest, so only its being unreadable
    // sends the choice back to the shipped bundle.
    fs::create_directories(data.path / "update" / "main.jsbundle");
    data.write("update/manifest.json", Value{{"build", BundleUpdater::buildIdentity()}}.dump());
    EXPECT_EQ(BundleUpdater::bundleURL(), Url::fileURL((resources.path / "main.jsbundle").string()).text());
}
