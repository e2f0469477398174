#pragma once

#include <string>

namespace quenlet {

// Where the script bundle lies. An installed update (under QUENLET_DATA) wins when it was made for this
// build; else the bundle shipped in the resources folder (QUENLET_RESOURCES, default: the resources folder
// beside the executable or of the install). With neither, bundleURL() throws an ExitRequest (status 66)
// whose message says where it looked; a shipped bundle that is there but cannot be read (permissions, a
// directory in its place) is the same ExitRequest, with the reason. An update that cannot be read is
// ignored, as one made for another build is.
class BundleUpdater {
public:
    // A file URL.
    static std::string bundleURL();

    // The folder of the shipped bundle.
    static std::string resourcesDirectory();
    // The installed update's folder: QUENLET_DATA/update, holding main.jsbundle and manifest.json, whose
    // "build" names the build it was made for.
    static std::string updateDirectory();
    static const char* buildIdentity();
};

}  // namespace quenlet
