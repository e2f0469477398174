#include "cipher/RCTDes.h"

#include "cipher/DesBase64.h"
#include "platform/bridge/ModuleRegistry.h"

namespace quenlet {
namespace {

void answer(const std::optional<std::string>& result, const Callback& success, const Callback& error) {
    if (result)
        success(Value::array({*result}));
    else
        error(Value::array());
}

// The text argument is usable when it is text or absent (an absent text encrypts as the empty text); a
// number, object or boolean in its place is not silently taken for the empty text.
bool textOrAbsent(const Arguments& a, std::size_t index) { return a.isAbsent(index) || a.string(index); }

}  // namespace

std::vector<MethodExport> RCTDes::methodExports() {
    // A key must have a strict UTF-8 form: with a lone surrogate read as U+FFFD, different keys would collide.
    // Where the text or the key is unusable the cipher gets no key, and the call fails as a cipher failure.
    return {
        {"", "encrypt:(NSString *)data key:(NSString *)key success:(Callback)success error:(Callback)error",
         [this](const Arguments& a) {
             const bool usable = textOrAbsent(a, 0);
             encrypt(a.string(0), usable ? a.strictString(1) : std::nullopt, a.callback(2), a.callback(3));
         }},
        {"", "decrypt:(NSString *)base64 key:(NSString *)key success:(Callback)success error:(Callback)error",
         [this](const Arguments& a) { decrypt(a.string(0), a.strictString(1), a.callback(2), a.callback(3)); }},
    };
}

void RCTDes::encrypt(const std::optional<std::string>& data, const std::optional<std::string>& key,
                     const Callback& success, const Callback& error) {
    answer(DesBase64::encryptUseDES(data, key), success, error);
}

void RCTDes::decrypt(const std::optional<std::string>& base64, const std::optional<std::string>& key,
                     const Callback& success, const Callback& error) {
    answer(DesBase64::decryptUseDES(base64, key), success, error);
}

QUENLET_EXPORT_MODULE(RCTDes)

}  // namespace quenlet
