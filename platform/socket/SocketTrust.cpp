/*
 * Stores a server's chain, host and verification result for a trust decision.
 */
#include "platform/socket/SocketTrust.h"

namespace quenlet {

// A trusted result keeps no failure reason, whatever was passed.
SocketTrust::SocketTrust(std::vector<std::vector<std::uint8_t>> chain, std::string hostName, bool trusted,
                         std::string failureReason)
    : chain_(std::move(chain)),
      hostName_(std::move(hostName)),
      trusted_(trusted),
      failureReason_(trusted ? std::string() : std::move(failureReason)) {}

}  // namespace quenlet
