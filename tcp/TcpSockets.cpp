#include "tcp/TcpSockets.h"

#include "platform/bridge/ModuleRegistry.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Queue.h"
#include "tcp/TcpSocketClient.h"

#include <cmath>
#include <limits>

namespace quenlet {

QUENLET_EXPORT_MODULE(TcpSockets)

namespace {

constexpr std::int32_t kFirstAcceptedId = 5000;

// NaN is unordered, so as a key of the table it would match whichever client the search meets; an
// identifier that is not finite counts as absent.
std::optional<double> usableId(std::optional<double> cId) {
    if (cId && !std::isfinite(*cId)) return std::nullopt;
    return cId;
}

// Options the module can read: a value that did not convert, or text that is not valid UTF-8 (what a
// Symbol or a broken string may become), cannot go into an interface text or an event.
bool readableOptions(const std::optional<Value>& options) {
    if (!options) return true;
    if (options->is_discarded()) return false;
    try {
        (void)options->dump();
        return true;
    } catch (const Value::exception&) {
        return false;
    }
}

}  // namespace

TcpSockets::~TcpSockets() = default;

std::vector<MethodExport> TcpSockets::methodExports() {
    return {
        {"", "connect:(nonnull double)cId host:(string)host port:(int)port withOptions:(object)options",
         [this](const Arguments& a) { connect(a.number(0), a.string(1), a.int32(2), a.value(3)); }},
        {"", "write:(nonnull double)cId string:(string)base64String callback:(Callback)callback",
         [this](const Arguments& a) { write(a.number(0), a.stringView(1), a.callback(2)); }},
        {"", "end:(nonnull double)cId", [this](const Arguments& a) { end(a.number(0)); }},
        {"", "destroy:(nonnull double)cId", [this](const Arguments& a) { destroy(a.number(0)); }},
        {"", "listen:(nonnull double)cId host:(string)host port:(int)port",
         [this](const Arguments& a) {
             // A host that is there but is not text must not widen into "every address".
             if (!a.isAbsent(1) && !a.string(1)) return refuseListen(a.number(0));
             listen(a.number(0), a.string(1), a.int32(2));
         }},
    };
}

std::shared_ptr<Queue> TcpSockets::methodQueue() const { return Queue::main(); }

std::vector<std::string> TcpSockets::supportedEvents() const {
    return {"connect", "connection", "data", "close", "error"};
}

std::shared_ptr<TcpSocketClient> TcpSockets::createSocket(std::optional<double> cId) {
    if (!cId) {
        QUENLET_LOG_WARN("TcpSockets.createSocket called with nil id parameter.");
        return nullptr;
    }
    if (_clients.count(*cId)) {
        QUENLET_LOG_WARN("TcpSockets.createSocket called twice with the same id.");
        return nullptr;
    }
    auto client = TcpSocketClient::socketClientWithId(*cId, weak_from_this());
    _clients[*cId] = client;
    forgetUnknown(*cId);
    return client;
}

std::shared_ptr<TcpSocketClient> TcpSockets::existingOrNewClient(std::optional<double> cId) {
    if (cId) {
        if (const auto found = _clients.find(*cId); found != _clients.end()) return found->second;
    }
    // An absent identifier gets only createSocket's warning: there is no client to report against.
    return createSocket(cId);
}

void TcpSockets::connect(std::optional<double> cId, const std::optional<std::string>& host, std::int32_t port,
                         const std::optional<Value>& options) {
    cId = usableId(cId);
    // Refused before any client exists, so the identifier stays free for a connect that can be made.
    if (cId && !_clients.count(*cId) && !readableOptions(options)) {
        sendError(*cId, "invalid connect options: a value is not valid text");
        return;
    }
    const bool fresh = cId && !_clients.count(*cId);
    const auto client = existingOrNewClient(cId);
    if (!client) return;
    Error error;
    if (!client->connect(host, port, options, &error)) refused(client, fresh, error);
}

void TcpSockets::listen(std::optional<double> cId, const std::optional<std::string>& host, std::int32_t port) {
    cId = usableId(cId);
    const bool fresh = cId && !_clients.count(*cId);
    const auto client = existingOrNewClient(cId);
    if (!client) return;
    Error error;
    if (!client->listen(host, port, &error)) refused(client, fresh, error);
}

void TcpSockets::refuseListen(std::optional<double> cId) {
    cId = usableId(cId);
    if (!cId) {
        QUENLET_LOG_WARN("TcpSockets.listen called with nil id parameter.");
        return;
    }
    // One that has a client is answered as any second listen is (the host is never looked at); else it is
    // refused before a client exists, so the identifier stays free.
    if (_clients.count(*cId)) return listen(cId, std::nullopt, 0);
    sendError(*cId, "invalid listen host: the host is not text");
}

// A start refused at once never reports a close, so a client made for it alone leaves the table again:
// its identifier is free for a start that can succeed, and refusals cost no memory.
void TcpSockets::refused(const std::shared_ptr<TcpSocketClient>& client, bool fresh, const Error& error) {
    if (fresh) {
        const auto found = _clients.find(client->id());
        if (found != _clients.end() && found->second == client) _clients.erase(found);
    }
    onError(client, error);
}

void TcpSockets::write(std::optional<double> cId, std::optional<std::string_view> base64String, Callback callback) {
    cId = usableId(cId);
    if (!cId) {
        QUENLET_LOG_WARN("TcpSockets.write called with nil id parameter.");
        return;
    }
    const auto client = findClient(*cId);
    if (!client) return;
    std::optional<std::vector<std::uint8_t>> data;
    if (base64String) data = Base64::decodeStrict(*base64String);
    // Nothing is written for text that does not decode, nor for empty text; say so, so that the lost write
    // can be found.
    if (!data || data->empty())
        QUENLET_LOG_WARN("write for id " + TcpSocketClient::identifierText(*cId) + " carries " +
                         (data ? "empty text" : "no valid Base64 text") + "; nothing is written");
    client->writeData(std::move(data), std::move(callback));
}

void TcpSockets::end(std::optional<double> cId) {
    cId = usableId(cId);
    if (!cId) {
        QUENLET_LOG_WARN("TcpSockets.end called with nil id parameter.");
        return;
    }
    endClient(*cId);
}

void TcpSockets::destroy(std::optional<double> cId) {
    cId = usableId(cId);
    if (!cId) {
        QUENLET_LOG_WARN("TcpSockets.destroy called with nil id parameter.");
        return;
    }
    destroyClient(*cId);
}

void TcpSockets::endClient(double cId) {
    if (const auto client = findClientToClose(cId, _unknownOnEnd)) client->end();
}

void TcpSockets::destroyClient(double cId) {
    if (const auto client = findClientToClose(cId, _unknownOnDestroy)) client->destroy();
}

std::shared_ptr<TcpSocketClient> TcpSockets::findClient(double cId) {
    if (const auto found = _clients.find(cId); found != _clients.end()) return found->second;
    sendError(cId, "no client found with id " + TcpSocketClient::identifierText(cId));
    return nullptr;
}

// The common "error" listener destroys or ends the identifier it names; once its socket has gone, that call
// finds no client, and reporting it each time would answer the listener for ever. So each of the two
// reports a missing client once, then only logs until the identifier is used again.
std::shared_ptr<TcpSocketClient> TcpSockets::findClientToClose(double cId, UnknownIdentifierReports& reports) {
    if (const auto found = _clients.find(cId); found != _clients.end()) return found->second;
    if (reports.shouldReport(cId, UnknownIdentifierReports::Clock::now())) return findClient(cId);
    QUENLET_LOG_WARN("no client found with id " + TcpSocketClient::identifierText(cId) +
                     " (reported already; not sent again)");
    return nullptr;
}

void TcpSockets::forgetUnknown(double cId) {
    _unknownOnEnd.forget(cId);
    _unknownOnDestroy.forget(cId);
}

void TcpSockets::sendError(double cId, const std::string& text) {
    sendEvent("error", Value{{"id", numberValue(cId)}, {"error", text}});
}

double TcpSockets::getNextId() {
    // c + 5000, counting on from the last one given; past the largest 32-bit identifier it starts again at
    // 5000, and it never hands out an identifier that is still in the table.
    for (std::size_t tries = 0; tries <= _clients.size() + 1; ++tries) {
        if (_counter > std::numeric_limits<std::int32_t>::max() - kFirstAcceptedId) _counter = 0;
        const double candidate = static_cast<double>(_counter) + kFirstAcceptedId;
        ++_counter;
        if (!_clients.count(candidate)) return candidate;
    }
    return static_cast<double>(_counter) + kFirstAcceptedId;  // unreachable: the table cannot hold every identifier
}

void TcpSockets::onConnect(const std::shared_ptr<TcpSocketClient>& client) {
    sendEvent("connect", Value{{"id", numberValue(client->id())}, {"address", client->getAddress()}});
}

void TcpSockets::onConnection(const std::shared_ptr<TcpSocketClient>& client, double listeningId) {
    _clients[client->id()] = client;
    forgetUnknown(client->id());
    sendEvent("connection",
              Value{{"id", numberValue(listeningId)},
                    {"info", Value{{"id", numberValue(client->id())}, {"address", client->getAddress()}}}});
}

void TcpSockets::onData(double clientId, std::vector<std::uint8_t> data) {
    // A flat body: the script receives the bytes' Base64 text, written straight into its heap, and no Value
    // is built for a block it takes at once. The identifier goes out as in the socket's other events, where
    // -0 reads 0: adding +0 turns -0 into 0 and leaves every other number as it is.
    const EventMember body[] = {{"data", std::span<const std::uint8_t>(data)}, {"id", clientId + 0.0}};
    sendFlatEvent("data", body);
}

void TcpSockets::onClose(double clientId, const std::optional<Error>& error) {
    const auto client = findClient(clientId);
    if (!client) QUENLET_LOG_WARN("onClose: unrecognized client id " + TcpSocketClient::identifierText(clientId));
    if (error) {
        if (client)
            onError(client, *error);
        else  // no client to name, but the reason is not dropped: it goes out under the closing identifier
            sendError(clientId, error->reasonText());
    }
    sendEvent("close", Value{{"id", numberValue(clientId)}, {"hadError", error.has_value()}});
    _clients.erase(clientId);
}

void TcpSockets::onError(const std::shared_ptr<TcpSocketClient>& client, const Error& error) {
    sendError(client->id(), error.reasonText());
}

void TcpSockets::invalidate() {
    std::vector<double> ids;
    for (const auto& [cId, client] : _clients) ids.push_back(cId);
    for (const double cId : ids) destroyClient(cId);
    EventEmitter::invalidate();
    _clients.clear();
}

}  // namespace quenlet
