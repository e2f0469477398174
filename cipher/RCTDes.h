#pragma once

#include "platform/bridge/Callback.h"
#include "platform/bridge/Module.h"

#include <optional>
#include <string>
#include <vector>

namespace quenlet {

// The script module Des: DES encryption and decryption of text with the ciphertext as Base64 text
// (DesBase64). Every call answers through exactly one of its two callbacks, once, before it returns:
// `success` with the result text alone, `error` with no argument. Keeps nothing between calls.
class RCTDes : public Module {
public:
    std::vector<MethodExport> methodExports() override;

    void encrypt(const std::optional<std::string>& data, const std::optional<std::string>& key, const Callback& success,
                 const Callback& error);
    void decrypt(const std::optional<std::string>& base64, const std::optional<std::string>& key,
                 const Callback& success, const Callback& error);
};

}  // namespace quenlet
