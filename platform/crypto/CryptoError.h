#pragma once

#include "platform/foundation/Error.h"

#include <string>

namespace quenlet {

// The errors of the crypto layer (DesCipher, Md5Digest): one domain, one set of codes.
class CryptoError {
public:
    static constexpr const char* domain = "quenlet.crypto";

    enum Code : long {
        unavailable = 1,     // the algorithm could not be loaded
        bufferTooSmall = 2,  // the output room cannot hold the result
        decodeError = 3,     // decryption: not a whole number of blocks, or no valid padding
        failed = 4,          // any other failure of the library
    };

    // The error, with the reason OpenSSL left on this thread's error queue added to the description. Empties
    // that queue, so that a stale entry cannot be taken later for the failure of an unrelated call on the same
    // thread (a TLS read, say).
    static Error fromLibrary(Code code, std::string description);
};

}  // namespace quenlet
