#pragma once

namespace quenlet {

// The build's version and identity (the version and the commit built). Defined in a source the build
// writes at every build and links into the host alone; tests and benchmarks link a fixed one, so that a
// new commit relinks only the binary that prints it.
class BuildIdentity {
public:
    static const char* version();
    static const char* id();
};

}  // namespace quenlet
