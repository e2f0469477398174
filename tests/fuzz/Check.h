#pragma once

#include <cstdio>
#include <cstdlib>

namespace quenlet::fuzz {

// Stops the fuzzer with a message, so that it keeps the input that broke `what`.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        std::abort();
    }
}

}  // namespace quenlet::fuzz
