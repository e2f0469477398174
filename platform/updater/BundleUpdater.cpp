#include "platform/updater/BundleUpdater.h"

#include "platform/foundation/BuildIdentity.h"
#include "platform/foundation/ExitRequest.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace quenlet {
namespace {

namespace fs = std::filesystem;

constexpr const char kBundleName[] = "main.jsbundle";
constexpr int kNoBundleExitCode = 66;

fs::path executableDirectory() {
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path();
}

bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// What stands at a bundle's path: nothing, a file the host can read, or something it cannot read (a
// directory, a file without read permission, a folder on the way it may not enter), with the reason.
struct BundleFile {
    bool exists = false;
    std::optional<std::string> unreadable;
};

BundleFile probe(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
        return {true, ec.message()};
    }
    if (fs::is_directory(status)) return {true, std::strerror(EISDIR)};
    if (!fs::is_regular_file(status)) return {true, "not a regular file"};
    // Opened, not only looked at: permission bits and the like show only then.
    if (!std::ifstream(path, std::ios::binary)) return {true, std::strerror(errno)};
    return {true, std::nullopt};
}

// The update counts only when its manifest names this build.
bool updateIsForThisBuild(const fs::path& directory) {
    std::ifstream in(directory / "manifest.json");
    if (!in) return false;
    const Value manifest = Value::parse(in, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        Log::system("ignoring the installed update: its manifest.json does not parse");
        return false;
    }
    const auto build = manifest.find("build");
    if (build == manifest.end() || !build->is_string() || *build != BundleUpdater::buildIdentity()) {
        Log::system("ignoring the installed update: it was not made for build " +
                    std::string(BundleUpdater::buildIdentity()));
        return false;
    }
    const auto bundle = probe(directory / kBundleName);
    if (bundle.unreadable)
        Log::system("ignoring the installed update: cannot read its " + std::string(kBundleName) + ": " +
                    *bundle.unreadable);
    return bundle.exists && !bundle.unreadable;
}

}  // namespace

const char* BundleUpdater::buildIdentity() { return BuildIdentity::id(); }

std::string BundleUpdater::resourcesDirectory() {
    if (const char* configured = std::getenv("QUENLET_RESOURCES"); configured && *configured) return configured;
    const auto beside = executableDirectory() / "resources";
    if (isRegularFile(beside / kBundleName)) return beside.string();
    return (executableDirectory().parent_path() / "share" / "quenlet" / "resources").string();
}

std::string BundleUpdater::updateDirectory() {
    const char* data = std::getenv("QUENLET_DATA");
    if (!data || !*data) return {};
    return (fs::path(data) / "update").string();
}

std::string BundleUpdater::bundleURL() {
    std::string looked;
    if (const auto update = updateDirectory(); !update.empty()) {
        if (updateIsForThisBuild(update))
            return Url::fileURL(fs::absolute(fs::path(update) / kBundleName).string()).text();
        looked = (fs::path(update) / kBundleName).string() + " (for build " + buildIdentity() + ") and ";
    }
    const auto shipped = fs::path(resourcesDirectory()) / kBundleName;
    const auto bundle = probe(shipped);
    // A bundle that is there but cannot be read leaves the host as little to run as a missing one.
    if (bundle.unreadable)
        throw ExitRequest(kNoBundleExitCode,
                          "fatal: cannot read the script bundle " + shipped.string() + ": " + *bundle.unreadable);
    if (bundle.exists) return Url::fileURL(fs::absolute(shipped).string()).text();
    looked += shipped.string();
    throw ExitRequest(kNoBundleExitCode, "fatal: no script bundle found; looked at " + looked);
}

}  // namespace quenlet
