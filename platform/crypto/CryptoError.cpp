/*
 * Builds crypto-domain errors that carry OpenSSL's latest reason and leave this thread's error
 * queue empty.
 */
#include "platform/crypto/CryptoError.h"

#include <openssl/err.h>

namespace quenlet {

Error CryptoError::fromLibrary(Code code, std::string description) {
    // Only the newest entry is reported; older ones are dropped by the clear below.
    if (const unsigned long e = ERR_peek_last_error()) {
        char reason[256];
        ERR_error_string_n(e, reason, sizeof reason);
        description += ": ";
        description += reason;
    }
    ERR_clear_error();
    return Error{domain, code, std::move(description), std::nullopt};
}

}  // namespace quenlet
