/*
 * Encrypts and decrypts single-key DES in ECB mode with padding, through OpenSSL. The cipher is
 * fetched once, from a private library context holding the legacy and default providers, and every
 * call shares it. crypt checks sizes, builds a fresh cipher context per call and reports each
 * failure as a CryptoError.
 */
#include "platform/crypto/DesCipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <memory>

namespace quenlet {
namespace {

// The library context with its providers and the fetched cipher, made once and kept for the process.
class DesLibrary {
public:
    DesLibrary() {
        context_.reset(OSSL_LIB_CTX_new());
        if (!context_) return;
        // DES-ECB is served by OpenSSL's legacy provider; the cipher is fetched only when both
        // providers have loaded.
        legacy_.reset(OSSL_PROVIDER_load(context_.get(), "legacy"));
        default_.reset(OSSL_PROVIDER_load(context_.get(), "default"));
        if (legacy_ && default_) cipher_.reset(EVP_CIPHER_fetch(context_.get(), "DES-ECB", nullptr));
        // A failed load leaves its reasons on this thread's error queue; the answer is `cipher() == nullptr`.
        ERR_clear_error();
    }

    const EVP_CIPHER* cipher() const { return cipher_.get(); }

private:
    template <auto Free>
    struct Deleter {
        template <class T>
        void operator()(T* p) const {
            Free(p);
        }
    };
    // Released in reverse order: the cipher, the providers, then their context.
    std::unique_ptr<OSSL_LIB_CTX, Deleter<OSSL_LIB_CTX_free>> context_;
    std::unique_ptr<OSSL_PROVIDER, Deleter<OSSL_PROVIDER_unload>> default_;
    std::unique_ptr<OSSL_PROVIDER, Deleter<OSSL_PROVIDER_unload>> legacy_;
    std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>> cipher_;
};

const DesLibrary& library() {
    // Built on first use; C++ runs this initialization once even when threads race to it.
    static const DesLibrary instance;
    return instance;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::size_t DesCipher::outputSize(Operation operation, std::size_t inputSize) {
    // Encryption always adds padding, a whole block when the input already fills its blocks: with
    // 8-byte blocks, 16 bytes need 24 and 13 need 16. Decryption needs room for the whole input,
    // because the padding is stripped only by the final step.
    return operation == Operation::encrypt ? (inputSize / blockSize + 1) * blockSize : inputSize;
}

StatusOr<std::size_t> DesCipher::crypt(Operation operation, std::span<const std::uint8_t, keySize> key,
                                       std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    const bool encrypt = operation == Operation::encrypt;
    if (!encrypt && (input.empty() || input.size() % blockSize != 0))
        return CryptoError::fromLibrary(CryptoError::decodeError, "ciphertext is not a whole number of blocks");
    if (output.size() < outputSize(operation, input.size()))
        return CryptoError::fromLibrary(CryptoError::bufferTooSmall, "output buffer too small");
    // The length goes to OpenSSL as an int; keeping a block of headroom keeps the padded output
    // count within int too.
    if (input.size() > static_cast<std::size_t>(INT_MAX - blockSize))
        return CryptoError::fromLibrary(CryptoError::failed, "input too large");

    const EVP_CIPHER* cipher = library().cipher();
    if (!cipher) return CryptoError::fromLibrary(CryptoError::unavailable, "DES-ECB is not available");
    const std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context || !EVP_CipherInit_ex2(context.get(), cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr))
        return CryptoError::fromLibrary(CryptoError::failed, "cannot set up DES-ECB");

    int updated = 0, finished = 0;
    if (!EVP_CipherUpdate(context.get(), output.data(), &updated, input.data(), static_cast<int>(input.size())))
        return CryptoError::fromLibrary(CryptoError::failed, "DES-ECB update failed");
    // Writes after the bytes already produced. When decrypting, this step checks and removes the
    // padding, and a failed check is reported as decodeError.
    if (!EVP_CipherFinal_ex(context.get(), output.data() + updated, &finished))
        return CryptoError::fromLibrary(encrypt ? CryptoError::failed : CryptoError::decodeError,
                                        encrypt ? "DES-ECB final block failed" : "bad padding");
    // Encrypting 13 bytes gives 8 from the update and 8 from the final step, 16 in all.
    return static_cast<std::size_t>(updated) + static_cast<std::size_t>(finished);
}

}  // namespace quenlet
