/*
 * Computes the MD5 digest of a byte span with OpenSSL's one-shot EVP_Digest. The algorithm is
 * fetched once into a function-local static, which the deleter frees at exit. Each call checks
 * that the fetch succeeded before digesting.
 */
#include "platform/crypto/Md5Digest.h"

#include "platform/crypto/CryptoError.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace quenlet {
namespace {

struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

const EVP_MD* md5() {
    static const std::unique_ptr<EVP_MD, MdFree> algorithm = [] {
        std::unique_ptr<EVP_MD, MdFree> fetched(EVP_MD_fetch(nullptr, "MD5", nullptr));
        // A failed fetch leaves entries on this thread's OpenSSL error queue; clearing them here
        // keeps them from surfacing on later, unrelated calls.
        ERR_clear_error();
        return fetched;
    }();
    return algorithm.get();
}

}  // namespace

StatusOr<Md5Digest::Digest> Md5Digest::digest(std::span<const std::uint8_t> bytes) {
    Digest out{};
    unsigned int size = 0;
    const EVP_MD* algorithm = md5();
    if (!algorithm) return CryptoError::fromLibrary(CryptoError::unavailable, "MD5 is not available");
    // The digest must fill exactly the 16 bytes of Digest; any other size counts as failure.
    if (!EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, algorithm, nullptr) || size != out.size())
        return CryptoError::fromLibrary(CryptoError::failed, "MD5 digest failed");
    return out;
}

}  // namespace quenlet
