#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenlet {

// What a TLS client knows about a server when it decides whether to trust it: the chain the server sent
// (leaf first, DER), the host name the connection was made to, and the result of verifying the chain
// against the system's trust store with that host name.
class SocketTrust {
public:
    SocketTrust(std::vector<std::vector<std::uint8_t>> chain, std::string hostName, bool trusted,
                std::string failureReason);

    const std::vector<std::vector<std::uint8_t>>& chain() const { return chain_; }
    const std::string& hostName() const { return hostName_; }
    // The evaluation: true when the chain leads to a trusted root and names the host.
    bool evaluate() const { return trusted_; }
    // Why the evaluation failed, readable; empty when it succeeded.
    const std::string& failureReason() const { return failureReason_; }

private:
    std::vector<std::vector<std::uint8_t>> chain_;
    std::string hostName_;
    bool trusted_;
    std::string failureReason_;
};

}  // namespace quenlet
