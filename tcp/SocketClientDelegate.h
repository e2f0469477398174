#pragma once

#include "platform/foundation/Error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quenlet {

class TcpSocketClient;

// How every TcpSocketClient reports to its owner, the module TcpSockets. All reports but a listen's
// onConnect arrive on the main queue.
class SocketClientDelegate {
public:
    virtual ~SocketClientDelegate() = default;

    // An outgoing connection is up, or a listen has started (then on the caller's queue, inside listen).
    virtual void onConnect(const std::shared_ptr<TcpSocketClient>& client) = 0;
    // A listening client accepted a connection; `newClient` owns it and the delegate keeps it.
    virtual void onConnection(const std::shared_ptr<TcpSocketClient>& newClient, double listeningId) = 0;
    // A block read by client `id`.
    virtual void onData(double id, std::vector<std::uint8_t> data) = 0;
    // The socket of client `id` closed; an error only when one broke it (a close by the peer is none).
    virtual void onClose(double id, const std::optional<Error>& error) = 0;
    // Called by the module itself, never by a client.
    virtual void onError(const std::shared_ptr<TcpSocketClient>& client, const Error& error) = 0;
    virtual double getNextId() = 0;
};

}  // namespace quenlet
