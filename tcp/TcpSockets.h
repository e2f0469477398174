#pragma once

#include "platform/bridge/EventEmitter.h"
#include "platform/foundation/Error.h"
#include "tcp/SocketClientDelegate.h"
#include "tcp/UnknownIdentifierReports.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlet {

class TcpSocketClient;

// The script's TCP sockets, driven by numeric identifiers: connect, listen, write Base64 text, end and
// destroy, with the events "connect", "connection", "data", "close" and "error".
//
// Every exported method, every socket report and so every use of the client table run on the main queue,
// which the module names as its method queue: one serial queue, no lock.
class TcpSockets : public EventEmitter, public SocketClientDelegate, public std::enable_shared_from_this<TcpSockets> {
public:
    TcpSockets() = default;
    ~TcpSockets() override;

    // Module
    std::vector<MethodExport> methodExports() override;
    std::shared_ptr<Queue> methodQueue() const override;
    void invalidate() override;

    // EventEmitter
    std::vector<std::string> supportedEvents() const override;
    void startObserving() override {}
    void stopObserving() override {}

    // Exported methods.
    void connect(std::optional<double> cId, const std::optional<std::string>& host, std::int32_t port,
                 const std::optional<Value>& options);
    void write(std::optional<double> cId, std::optional<std::string_view> base64String, Callback callback);
    void end(std::optional<double> cId);
    void destroy(std::optional<double> cId);
    void listen(std::optional<double> cId, const std::optional<std::string>& host, std::int32_t port);

    // SocketClientDelegate
    void onConnect(const std::shared_ptr<TcpSocketClient>& client) override;
    void onConnection(const std::shared_ptr<TcpSocketClient>& client, double listeningId) override;
    void onData(double clientId, std::vector<std::uint8_t> data) override;
    void onClose(double clientId, const std::optional<Error>& error) override;
    void onError(const std::shared_ptr<TcpSocketClient>& client, const Error& error) override;
    double getNextId() override;

    // For tests: the counter behind getNextId.
    void setCounterForTesting(std::int32_t counter) { _counter = counter; }
    std::size_t clientCountForTesting() const { return _clients.size(); }

private:
    std::shared_ptr<TcpSocketClient> createSocket(std::optional<double> cId);
    std::shared_ptr<TcpSocketClient> existingOrNewClient(std::optional<double> cId);
    std::shared_ptr<TcpSocketClient> findClient(double cId);
    // findClient for `end` and `destroy`, each of which reports a missing client once (`reports`).
    std::shared_ptr<TcpSocketClient> findClientToClose(double cId, UnknownIdentifierReports& reports);
    void forgetUnknown(double cId);
    void endClient(double cId);
    void destroyClient(double cId);
    void sendError(double cId, const std::string& text);
    void refuseListen(std::optional<double> cId);
    void refused(const std::shared_ptr<TcpSocketClient>& client, bool fresh, const Error& error);

    std::map<double, std::shared_ptr<TcpSocketClient>> _clients;
    std::int32_t _counter = 0;
    UnknownIdentifierReports _unknownOnEnd;
    UnknownIdentifierReports _unknownOnDestroy;
};

}  // namespace quenlet
