#pragma once

#include "platform/bridge/Callback.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Status.h"
#include "platform/foundation/Value.h"
#include "platform/socket/AsyncTcpSocketDelegate.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlet {

class AsyncTcpSocket;
class Queue;
class SocketClientDelegate;

// One socket of the script, named by its Socket identifier. It drives at most one AsyncTcpSocket in its
// life (an outgoing connection, a listening socket, or a connection a listener accepted) and reports to its
// delegate, the module, which holds it. Its socket reports on the main queue and does its I/O on the main
// loop, so every method here runs on the main thread, where the socket's reports arrive too.
class TcpSocketClient : public AsyncTcpSocketDelegate, public std::enable_shared_from_this<TcpSocketClient> {
public:
    static std::shared_ptr<TcpSocketClient> socketClientWithId(double id, std::weak_ptr<SocketClientDelegate> config);
    // A client for `socket` (an accepted connection, or none): the socket's reports come to this client
    // from now on. Turns no reading on.
    static std::shared_ptr<TcpSocketClient> create(double id, std::weak_ptr<SocketClientDelegate> config,
                                                   std::shared_ptr<AsyncTcpSocket> socket = nullptr);

    // Options: "localAddress", "localPort", "useSSL" ("yes", or true, asks for TLS). The port is taken as its
    // low 16 bits. False, with `error` set when given, when this client has had a socket before, or when the
    // socket refuses at once (no host, an interface that names nothing local) or cannot be started at all;
    // a socket that was asked for TLS never sends a byte without it.
    bool connect(const std::optional<std::string>& host, std::int32_t port, const std::optional<Value>& options,
                 Error* error);
    // "0.0.0.0" listens on the loopback addresses only; an empty or absent host on all addresses.
    bool listen(const std::optional<std::string>& host, std::int32_t port, Error* error);
    // {"port", "address", "family"}: the peer's when connected, else the local ones.
    Value getAddress() const;

    // Writes under the next send tag. Empty or missing data, or a write the socket
    // refuses, is never called back, and its callback is released at once.
    void writeData(std::optional<std::vector<std::uint8_t>> data, Callback callback);
    // Closes after the pending writes.
    void end();
    // Closes at once. On the main thread it closes inline, also from inside one of the socket's reports;
    // from another thread nothing but the close is reported any more and the socket closes on the main loop.
    void destroy();

    void setPendingSend(Callback callback, long tag);
    Callback getPendingSend(long tag);
    void dropPendingSend(long tag);

    static Error badInvocationError(const std::string& message);
    // Answers the queue the client's socket reports on, its delegate queue: the main queue. (The module calls
    // the client on that same queue, hence the name.)
    std::shared_ptr<Queue> methodQueue() const;

    double id() const { return _id; }
    std::shared_ptr<SocketClientDelegate> clientDelegate() const { return _clientDelegate.lock(); }

    // An identifier as a script prints a number: 12 is "12", 2.5 is "2.5".
    static std::string identifierText(double id);

    // Reports of the client's socket, on the main queue.
    void socketDidConnect(const std::shared_ptr<AsyncTcpSocket>& socket, const std::string& host,
                          std::uint16_t port) override;
    void socketDidAccept(const std::shared_ptr<AsyncTcpSocket>& socket,
                         std::shared_ptr<AsyncTcpSocket> newSocket) override;
    void socketDidRead(const std::shared_ptr<AsyncTcpSocket>& socket, std::vector<std::uint8_t> data) override;
    void socketDidWrite(const std::shared_ptr<AsyncTcpSocket>& socket, long tag) override;
    void socketDidReceiveTrust(const std::shared_ptr<AsyncTcpSocket>& socket, const SocketTrust& trust,
                               TrustCompletion completion) override;
    void socketDidSecure(const std::shared_ptr<AsyncTcpSocket>& socket) override;
    void socketDidDisconnect(const std::shared_ptr<AsyncTcpSocket>& socket, const std::optional<Error>& error) override;

private:
    struct Private {};

public:
    TcpSocketClient(Private, double id, std::weak_ptr<SocketClientDelegate> config,
                    std::shared_ptr<AsyncTcpSocket> socket);

private:
    std::shared_ptr<AsyncTcpSocket> makeSocket();
    // Makes this client's socket and starts it by `how`; the design's face for the outcome: true, or false
    // with the error. A start that throws is undone and answered as refused.
    bool start(const std::function<Status(AsyncTcpSocket&)>& how, Error* error);

    // Written once, on the main thread, before the socket can report; reports only read it.
    std::shared_ptr<AsyncTcpSocket> _tcpSocket;
    std::map<long, Callback> _pendingSends;  // used on the main thread only
    long _sendTag = 0;
    const double _id;
    const std::weak_ptr<SocketClientDelegate> _clientDelegate;
};

}  // namespace quenlet
