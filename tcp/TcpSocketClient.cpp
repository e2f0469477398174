#include "tcp/TcpSocketClient.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Queue.h"
#include "platform/socket/AsyncTcpSocket.h"
#include "platform/socket/AsyncTcpSocketError.h"
#include "platform/socket/SocketTrust.h"
#include "tcp/SocketClientDelegate.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <new>
#include <system_error>

namespace quenlet {
namespace {

constexpr const char* kAlreadyConnected = "this client's socket is already connected";

std::uint16_t lowSixteenBits(std::int32_t port) { return static_cast<std::uint16_t>(static_cast<std::uint32_t>(port)); }

// An option as the text that goes into an interface text. Options come from the script as they are, so a
// number or a truth value may stand where text is expected.
std::string optionText(const Value& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return TcpSocketClient::identifierText(value.get<double>());
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    return value.dump();
}

// "yes" asks for TLS, and so does `true`: a script that asked for security in that form must not be
// answered in plaintext. Other texts ("YES", "true", "1") keep meaning plain TCP.
bool asksForTls(const std::optional<Value>& useSSL) {
    if (!useSSL) return false;
    if (useSSL->is_boolean()) return useSSL->get<bool>();
    return useSSL->is_string() && useSSL->get<std::string>() == "yes";
}

// What a start that threw is reported as: the system's error where there is one.
Error startFailure(const std::exception& failure) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure))
        return AsyncTcpSocketError::fromErrorCode(system->code());
    if (dynamic_cast<const std::bad_alloc*>(&failure)) return AsyncTcpSocketError::posix(ENOMEM);
    return AsyncTcpSocketError::posix(EIO);
}

std::optional<Value> option(const std::optional<Value>& options, const char* key) {
    if (!options || !options->is_object()) return std::nullopt;
    const auto found = options->find(key);
    if (found == options->end() || found->is_null()) return std::nullopt;
    return *found;
}

}  // namespace

TcpSocketClient::TcpSocketClient(Private, double id, std::weak_ptr<SocketClientDelegate> config,
                                 std::shared_ptr<AsyncTcpSocket> socket)
    : _tcpSocket(std::move(socket)), _id(id), _clientDelegate(std::move(config)) {}

std::shared_ptr<TcpSocketClient> TcpSocketClient::socketClientWithId(double id,
                                                                     std::weak_ptr<SocketClientDelegate> config) {
    return create(id, std::move(config));
}

std::shared_ptr<TcpSocketClient> TcpSocketClient::create(double id, std::weak_ptr<SocketClientDelegate> config,
                                                         std::shared_ptr<AsyncTcpSocket> socket) {
    auto client = std::make_shared<TcpSocketClient>(Private{}, id, std::move(config), std::move(socket));
    if (const auto& adopted = client->_tcpSocket) adopted->setDelegate(client);
    return client;
}

std::shared_ptr<AsyncTcpSocket> TcpSocketClient::makeSocket() { return AsyncTcpSocket::create(weak_from_this()); }

bool TcpSocketClient::start(const std::function<Status(AsyncTcpSocket&)>& how, Error* error) {
    try {
        _tcpSocket = makeSocket();
        const Status status = how(*_tcpSocket);
        if (!status.ok() && error) *error = status.error();
        return status.ok();
    } catch (const std::exception& failure) {
        // Nothing goes on half started (a socket asked for TLS never without it): whatever was started is
        // closed again, and the start counts as refused.
        if (_tcpSocket) _tcpSocket->disconnect();
        if (error) *error = startFailure(failure);
        return false;
    }
}

bool TcpSocketClient::connect(const std::optional<std::string>& host, std::int32_t port,
                              const std::optional<Value>& options, Error* error) {
    if (_tcpSocket) {
        if (error) *error = badInvocationError(kAlreadyConnected);
        return false;
    }
    const auto localAddress = option(options, "localAddress");
    const auto localPort = option(options, "localPort");
    std::optional<std::string> interface;
    if (localAddress || localPort) {
        interface = localAddress ? optionText(*localAddress) : std::string();
        if (localPort) *interface += ":" + optionText(*localPort);
    }
    const bool useTls = asksForTls(option(options, "useSSL"));
    if (useTls) Log::system("---startTLS---");
    return start(
        [&](AsyncTcpSocket& socket) {
            Status status = socket.connect(host, lowSixteenBits(port), interface);
            // Taken before the socket can connect: the dial's outcome always comes from a later turn.
            if (status.ok() && useTls) socket.startTLS(TlsSettings{.manualTrustEvaluation = true});
            return status;
        },
        error);
}

bool TcpSocketClient::listen(const std::optional<std::string>& host, std::int32_t port, Error* error) {
    if (_tcpSocket) {
        if (error) *error = badInvocationError(kAlreadyConnected);
        return false;
    }
    // "0.0.0.0" is no interface's address: it stands for the loopback addresses here.
    const std::optional<std::string> where =
        host && *host == "0.0.0.0" ? std::optional<std::string>("localhost") : host;
    if (!start([&](AsyncTcpSocket& socket) { return socket.accept(where, lowSixteenBits(port)); }, error)) return false;
    if (const auto delegate = clientDelegate()) delegate->onConnect(shared_from_this());
    return true;
}

Value TcpSocketClient::getAddress() const {
    std::optional<std::string> address;
    std::uint16_t port = 0;
    bool ipv6 = false;
    if (_tcpSocket) {
        if (_tcpSocket->isConnected()) {
            address = _tcpSocket->connectedHost();
            port = _tcpSocket->connectedPort();
        } else {
            address = _tcpSocket->localHost();
            port = _tcpSocket->localPort();
        }
        ipv6 = _tcpSocket->isIPv6();
    }
    return Value{{"port", port}, {"address", address.value_or("unknown")}, {"family", ipv6 ? "IPv6" : "IPv4"}};
}

void TcpSocketClient::writeData(std::optional<std::vector<std::uint8_t>> data, Callback callback) {
    const long tag = _sendTag;
    // Filed before the write, whose report may come from any later turn; dropped again at once when the
    // socket will never report it, so a callback that can never be called is not kept.
    if (callback.isCallable()) setPendingSend(std::move(callback), tag);
    const bool accepted = _tcpSocket && data && _tcpSocket->write(std::move(*data), tag);
    if (!accepted) dropPendingSend(tag);
    ++_sendTag;
}

void TcpSocketClient::end() {
    if (_tcpSocket) _tcpSocket->disconnectAfterWriting();
}

void TcpSocketClient::destroy() {
    if (_tcpSocket) _tcpSocket->disconnect();
}

void TcpSocketClient::setPendingSend(Callback callback, long tag) { _pendingSends[tag] = std::move(callback); }

Callback TcpSocketClient::getPendingSend(long tag) {
    const auto found = _pendingSends.find(tag);
    return found == _pendingSends.end() ? Callback() : found->second;
}

void TcpSocketClient::dropPendingSend(long tag) { _pendingSends.erase(tag); }

Error TcpSocketClient::badInvocationError(const std::string& message) {
    return Error{"RCTTCPErrorDomain", 1, message, std::nullopt};
}

std::shared_ptr<Queue> TcpSocketClient::methodQueue() const { return Queue::main(); }

std::string TcpSocketClient::identifierText(double id) {
    if (std::isnan(id)) return "NaN";
    if (std::isinf(id)) return id > 0 ? "Infinity" : "-Infinity";
    if (id == 0) return "0";  // also -0
    char buffer[64];
    const bool wholeAndPlain = id == std::trunc(id) && std::fabs(id) < 1e21;
    const auto end = wholeAndPlain ? std::to_chars(buffer, buffer + sizeof buffer, id, std::chars_format::fixed, 0).ptr
                                   : std::to_chars(buffer, buffer + sizeof buffer, id).ptr;
    return std::string(buffer, end);
}

void TcpSocketClient::socketDidConnect(const std::shared_ptr<AsyncTcpSocket>& socket, const std::string&,
                                       std::uint16_t) {
    const auto delegate = clientDelegate();
    if (!delegate) {
        QUENLET_LOG_WARN("didConnectToHost with nil clientDelegate for " + identifierText(_id));
        return;
    }
    delegate->onConnect(shared_from_this());
    socket->setReading(true);
}

void TcpSocketClient::socketDidAccept(const std::shared_ptr<AsyncTcpSocket>&,
                                      std::shared_ptr<AsyncTcpSocket> newSocket) {
    const auto delegate = clientDelegate();
    // Only while the module is being released; dropping the socket closes the connection without reports.
    if (!delegate) return;
    const double newId = delegate->getNextId();
    const auto client = create(newId, _clientDelegate, newSocket);
    delegate->onConnection(client, _id);
    newSocket->setReading(true);
}

// A "data" body names the client by its own identifier, as its other reports do: 2 and 2.5 are two sockets.
void TcpSocketClient::socketDidRead(const std::shared_ptr<AsyncTcpSocket>& socket, std::vector<std::uint8_t> data) {
    const auto delegate = clientDelegate();
    if (!delegate) {
        QUENLET_LOG_WARN("didReadData with nil clientDelegate for " + identifierText(_id));
        socket->setReading(false);  // nobody to hand more to
        return;
    }
    delegate->onData(_id, std::move(data));
}

void TcpSocketClient::socketDidWrite(const std::shared_ptr<AsyncTcpSocket>&, long tag) {
    const Callback callback = getPendingSend(tag);
    if (!callback.isCallable()) return;
    callback(Value::array());
    dropPendingSend(tag);
}

void TcpSocketClient::socketDidReceiveTrust(const std::shared_ptr<AsyncTcpSocket>&, const SocketTrust& trust,
                                            TrustCompletion completion) {
    // The server is trusted only when its chain verifies against the system's store and names the host.
    if (completion) completion(trust.evaluate());
}

// Reading was turned on at the connect and has waited for the handshake.
void TcpSocketClient::socketDidSecure(const std::shared_ptr<AsyncTcpSocket>&) {}

void TcpSocketClient::socketDidDisconnect(const std::shared_ptr<AsyncTcpSocket>&, const std::optional<Error>& error) {
    const auto delegate = clientDelegate();
    if (!delegate) {
        QUENLET_LOG_WARN("socketDidDisconnect with nil clientDelegate for " + identifierText(_id));
        return;
    }
    // A close by the peer is no error, whatever the domain that reports it.
    std::optional<Error> handedOn = error;
    if (handedOn && handedOn->code == AsyncTcpSocketError::ClosedByPeer) handedOn.reset();
    delegate->onClose(_id, handedOn);
}

}  // namespace quenlet
