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

}  // namespace

std::vector<MethodExport> RCTDes::methodExports() {
    return {
        {"", "encrypt:(NSString *)data key:(NSString *)key success:(Callback)success error:(Callback)error",
         [this](const Arguments& a) { encrypt(a.string(0), a.string(1), a.callback(2), a.callback(3)); }},
        {"", "decrypt:(NSString *)base64 key:(NSString *)key success:(Callback)success error:(Callback)error",
         [this](const Arguments& a) { decrypt(a.string(0), a.string(1), a.callback(2), a.callback(3)); }},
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
