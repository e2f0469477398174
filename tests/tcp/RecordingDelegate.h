#pragma once

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "tcp/SocketClientDelegate.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quenlet::test {

// What a client answers when asked to connect or listen with a socket it already has.
inline constexpr const char* kAlreadyConnected = "this client's socket is already connected";

// Stands in for the module: records every report in order, keeps accepted clients as the module's table
// would, and counts identifiers from 5000.
class RecordingDelegate : public SocketClientDelegate {
public:
    struct Event {
        std::string kind;  // "connect", "connection", "data", "close", "error"
        double id = 0;     // the client's, the listener's, the read tag or the closed socket's identifier
        double newId = 0;  // "connection": the accepted client's identifier
        Value address;     // "connect" and "connection": the address record
        std::string data;  // "data"
        std::optional<Error> error;
    };

    void onConnect(const std::shared_ptr<TcpSocketClient>& client) override;
    void onConnection(const std::shared_ptr<TcpSocketClient>& newClient, double listeningId) override;
    void onData(double id, std::vector<std::uint8_t> data) override;
    void onClose(double id, const std::optional<Error>& error) override;
    void onError(const std::shared_ptr<TcpSocketClient>& client, const Error& error) override;
    double getNextId() override;

    std::vector<Event> events() const;
    std::vector<Event> eventsOf(const std::string& kind) const;
    int count(const std::string& kind) const;
    // Every block of "data" under `id`, joined.
    std::string dataFor(double id) const;
    std::shared_ptr<TcpSocketClient> accepted(double id) const;

    // Drives the main queue until the condition holds (bounded).
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool waitForCount(const std::string& kind, int n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    void record(Event event);

    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::map<double, std::shared_ptr<TcpSocketClient>> accepted_;
    std::int32_t counter_ = 0;
};

}  // namespace quenlet::test
