/*
 * Tests TcpSocketClient's outgoing connections and the behaviour shared with listening against a
 * LoopbackPeer: the address record on connect, connects refused at once, a second connect or
 * listen, local address and port options, ports taken as 16 bits, write tags and callbacks, end
 * and destroy, peer close versus reset, data delivery, which disconnect errors are passed on,
 * warnings when the delegate is gone, identifier printing and which useSSL values start TLS. The
 * fixture's `connected` helper starts one peer listener lazily and counts connections, so a client
 * made by it has peer index equal to the count before the call. Events reach the delegate
 * asynchronously, so tests wait through RecordingDelegate or Queue helpers.
 */
#include "tcp/TcpSocketClient.h"

#include "LoopbackPeer.h"
#include "RecordingDelegate.h"
#include "platform/foundation/Queue.h"
#include "platform/socket/AsyncTcpSocket.h"
#include "platform/socket/AsyncTcpSocketError.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <thread>

using namespace quenlet;
using namespace quenlet::test;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

std::uint16_t freePort() {
    asio::io_context context;
    tcp::acceptor probe(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

// Counts its calls and keeps the order in which a set of callbacks was called.
struct CallLog {
    // Guards `order` and `arguments`, which the callbacks fill and `calls` reads.
    std::mutex mutex;
    std::vector<int> order;
    std::vector<Value> arguments;

    // Each callback made here records `name` and the Value it was called with, in call order.
    Callback callback(int name) {
        return Callback([this, name](Value args) {
            std::lock_guard lock(mutex);
            order.push_back(name);
            arguments.push_back(std::move(args));
        });
    }
    std::vector<int> calls() {
        std::lock_guard lock(mutex);
        // Returns a copy so the caller reads it outside the lock.
        return order;
    }
};

class TcpSocketClientTest : public ::testing::Test {
public:
    // A client on the fixture's delegate, so all its events land in one recorder.
    std::shared_ptr<TcpSocketClient> client(double id = 1) { return TcpSocketClient::socketClientWithId(id, delegate); }

    // A client connected to the peer; the peer's end is connection `index`.
    std::shared_ptr<TcpSocketClient> connected(double id = 1, const std::optional<Value>& options = std::nullopt) {
        // The peer listens once; later clients reuse the same port.
        if (port == 0) port = peer.listen();
        auto c = client(id);
        Error error;
        EXPECT_TRUE(c->connect("127.0.0.1", port, options, &error)) << error.description;
        // Earlier clients' "connect" events are in the same delegate, so only one carrying this id
        // counts.
        EXPECT_TRUE(delegate->waitFor([&] {
            for (const auto& e : delegate->eventsOf("connect")) {
                if (e.id == id) return true;
            }
            return false;
        }));
        // The pre-increment makes the wait cover this client's connection, leaving its peer index
        // at `connections - 1`.
        EXPECT_TRUE(peer.waitForConnections(++connections));
        return c;
    }

    LogCapture log;
    LoopbackPeer peer;
    std::uint16_t port = 0;
    std::size_t connections = 0;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(TcpSocketClientTest, ConnectTellsTheDelegateWithThePeersAddressRecord) {
    struct Case {
        std::string host;
        std::optional<Value> options;
        std::string family;
    };
    // Absent options, an empty object, and unrelated keys with a null localAddress all connect
    // plainly.
    const Case cases[] = {
        {"127.0.0.1", std::nullopt, "IPv4"},
        {"127.0.0.1", Value::object(), "IPv4"},
        {"127.0.0.1", Value{{"unrelated", 1}, {"localAddress", nullptr}}, "IPv4"},
        {"::1", std::nullopt, "IPv6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + (c.options ? c.options->dump() : "no options"));
        LoopbackPeer server;
        auto recorder = std::make_shared<RecordingDelegate>();
        const auto serverPort = server.listen(c.host);
        auto tcpClient = TcpSocketClient::socketClientWithId(12, recorder);
        Error error;
        ASSERT_TRUE(tcpClient->connect(c.host, serverPort, c.options, &error)) << error.description;
        ASSERT_TRUE(recorder->waitForCount("connect", 1));
        const auto event = recorder->eventsOf("connect")[0];
        EXPECT_EQ(event.id, 12);
        // The record names the server's address and port as given, with the family taken from the
        // address.
        EXPECT_EQ(event.address, (Value{{"port", serverPort}, {"address", c.host}, {"family", c.family}}));
        EXPECT_EQ(tcpClient->getAddress(), event.address);
        // "connect" is the only event recorded.
        EXPECT_EQ(recorder->events().size(), 1u);
    }
    // No log output: no TLS was asked for and nothing warned.
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(TcpSocketClientTest, ConnectRefusedAtOnceLeavesAClientThatIsAlreadyConnected) {
    struct Case {
        std::optional<std::string> host;
        std::optional<Value> options;
        long code;
    };
    // Missing and empty hosts fail as InvalidHost, and unusable local addresses as
    // UnknownInterface, with or without TLS asked for.
    const Case cases[] = {
        {std::nullopt, std::nullopt, AsyncTcpSocketError::InvalidHost},
        {"", std::nullopt, AsyncTcpSocketError::InvalidHost},
        {"", Value{{"useSSL", "yes"}}, AsyncTcpSocketError::InvalidHost},
        {"127.0.0.1", Value{{"localAddress", "nosuchif0"}}, AsyncTcpSocketError::UnknownInterface},
        {"127.0.0.1", Value{{"localAddress", "nosuchif0"}, {"useSSL", "yes"}}, AsyncTcpSocketError::UnknownInterface},
        {"127.0.0.1", Value{{"localAddress", "fe80::1"}}, AsyncTcpSocketError::UnknownInterface},
        {"127.0.0.1", Value{{"localAddress", "203.0.113.9"}, {"localPort", 5555}},
         AsyncTcpSocketError::UnknownInterface},
    };
    const auto serverPort = peer.listen();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("<none>") + " " + (c.options ? c.options->dump() : ""));
        log.clear();
        auto recorder = std::make_shared<RecordingDelegate>();
        auto tcpClient = TcpSocketClient::socketClientWithId(3, recorder);
        Error error;
        EXPECT_FALSE(tcpClient->connect(c.host, serverPort, c.options, &error));
        EXPECT_EQ(error.domain, AsyncTcpSocketError::domain);
        EXPECT_EQ(error.code, c.code);
        // Refusals carry a domain and code but no failure reason.
        EXPECT_FALSE(error.failureReason.has_value());
        const bool tls = c.options && c.options->value("useSSL", "") == "yes";
        // The startTLS line is logged even when connect is refused, as long as useSSL is "yes".
        EXPECT_EQ(log.count("---startTLS---"), tls ? 1 : 0);

        // The socket never started: later calls meet the already-connected error and nothing reports.
        Error again;
        EXPECT_FALSE(tcpClient->connect("127.0.0.1", serverPort, std::nullopt, &again));
        // The later attempt meets exactly the error `badInvocationError(kAlreadyConnected)`
        // builds, and listen meets the same one.
        EXPECT_EQ(again, TcpSocketClient::badInvocationError(kAlreadyConnected));
        Error listenError;
        EXPECT_FALSE(tcpClient->listen("127.0.0.1", 0, &listenError));
        EXPECT_EQ(listenError, again);
        CallLog calls;
        tcpClient->writeData(bytes("x"), calls.callback(1));
        tcpClient->end();
        tcpClient->destroy();
        // Nothing is reported for the write, end or destroy, even once the main queue is idle.
        EXPECT_TRUE(Queue::runMainUntilIdle());
        EXPECT_TRUE(recorder->events().empty());
        EXPECT_TRUE(calls.calls().empty());
        // A socket that never started reports port 0, address "unknown" and family IPv4.
        EXPECT_EQ(tcpClient->getAddress(), (Value{{"port", 0}, {"address", "unknown"}, {"family", "IPv4"}}));
    }
    // None of the refused connects reached the peer.
    EXPECT_EQ(peer.connectionCount(), 0u);
}

TEST_F(TcpSocketClientTest, ASecondConnectOrListenLeavesTheFirstConnectionAlone) {
    auto tcpClient = connected(1);
    log.clear();
    Error error;
    // Even with TLS asked for, a second connect fails before anything starts, so nothing is
    // logged.
    EXPECT_FALSE(tcpClient->connect("127.0.0.1", port, Value{{"useSSL", "yes"}}, &error));
    // The already-connected refusal uses this domain with code 1, unlike the refusals in
    // AsyncTcpSocketError::domain.
    EXPECT_EQ(error.domain, "RCTTCPErrorDomain");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.description, kAlreadyConnected);
    EXPECT_FALSE(error.failureReason.has_value());
    EXPECT_FALSE(tcpClient->listen("0.0.0.0", 0, nullptr));
    EXPECT_FALSE(tcpClient->connect("127.0.0.1", port, std::nullopt, nullptr));
    EXPECT_TRUE(log.texts().empty());

    peer.send(0, "still here");
    // The first connection keeps receiving, and the peer still holds only that one connection.
    ASSERT_TRUE(delegate->waitFor([&] { return delegate->dataFor(1) == "still here"; }));
    EXPECT_EQ(peer.connectionCount(), 1u);
}

TEST_F(TcpSocketClientTest, TheLocalAddressAndPortOptionsAreWhereTheConnectionLeavesFrom) {
    struct Case {
        std::string name;
        std::function<Value(std::uint16_t)> options;
        bool fixedPort;
    };
    // One row per case; kept on one line each, which the formatter would spread over five.
    // clang-format off
    const Case cases[] = {
        {"address and port", [](std::uint16_t p) { return Value{{"localAddress", "127.0.0.1"}, {"localPort", p}}; }, true},
        {"port alone", [](std::uint16_t p) { return Value{{"localPort", p}}; }, true},
        {"interface name", [](std::uint16_t) { return Value{{"localAddress", "lo"}}; }, false},
        {"loopback and port", [](std::uint16_t p) { return Value{{"localAddress", "localhost"}, {"localPort", p}}; }, true},
        {"empty address", [](std::uint16_t) { return Value{{"localAddress", ""}}; }, false},
        {"port zero", [](std::uint16_t) { return Value{{"localPort", 0}}; }, false},
    };
    // clang-format on
    const auto serverPort = peer.listen();
    // Clients are kept alive so their connections stay open and peer indices keep matching
    // `clients.size() - 1`.
    std::vector<std::shared_ptr<TcpSocketClient>> clients;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh free port per case, so a fixed local port never collides with an earlier case's.
        const auto localPort = freePort();
        auto tcpClient = client(static_cast<double>(clients.size()));
        Error error;
        ASSERT_TRUE(tcpClient->connect("127.0.0.1", serverPort, c.options(localPort), &error)) << error.description;
        clients.push_back(tcpClient);
        ASSERT_TRUE(peer.waitForConnections(clients.size()));
        // The peer's remote endpoint is the client's local end, where the connection left from.
        const auto seen = peer.remoteEndpoint(clients.size() - 1);
        EXPECT_EQ(seen.address().to_string(), "127.0.0.1");
        // Only cases that give a nonzero localPort bind that port; in the others the system picks
        // one.
        if (c.fixedPort) {
            EXPECT_EQ(seen.port(), localPort);
        } else {
            EXPECT_NE(seen.port(), 0);
        }
    }
    EXPECT_TRUE(delegate->waitForCount("connect", static_cast<int>(clients.size())));
}

TEST_F(TcpSocketClientTest, ThePortIsTakenAsItsLow16Bits) {
    struct Case {
        std::int32_t given;
        std::int32_t expected;  // 0: the system chose one
    };
    const auto p = freePort();
    // Worked example: 65536 is 0x10000, whose low 16 bits are 0, so the system picks; p + 65536
    // and p - 65536 both keep p in their low 16 bits, the negative one in two's complement.
    const Case cases[] = {{p + 65536, p}, {p - 65536, p}, {65536, 0}, {-65536, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // The id equals the given port so its close can be found below.
        auto listener = client(c.given);
        Error error;
        ASSERT_TRUE(listener->listen("127.0.0.1", c.given, &error)) << error.description;
        const auto port = listener->getAddress()["port"].get<int>();
        if (c.expected) {
            EXPECT_EQ(port, c.expected);
        } else {
            EXPECT_NE(port, 0);
        }
        listener->destroy();
        ASSERT_TRUE(delegate->waitFor([&] {
            for (const auto& e : delegate->eventsOf("close")) {
                if (e.id == c.given) return true;
            }
            return false;
        }));
    }

    const auto serverPort = peer.listen();
    auto outgoing = client(9);
    // `serverPort - 65536` is negative, yet its low 16 bits reach the listening port.
    ASSERT_TRUE(outgoing->connect("127.0.0.1", serverPort - 65536, std::nullopt, nullptr));
    ASSERT_TRUE(peer.waitForConnections(1));
}

TEST_F(TcpSocketClientTest, WritesUseTagsZeroOneTwoAndEachCallbackAnswersOnceInOrder) {
    auto tcpClient = connected(1);
    CallLog calls;
    // Writes take tags 0, 1, 2, 3 in call order, whether or not they carry a callback.
    tcpClient->writeData(bytes("a"), calls.callback(0));
    tcpClient->writeData(bytes("b"), Callback());
    tcpClient->writeData(bytes("c"), calls.callback(2));
    tcpClient->writeData(bytes("d"), calls.callback(3));
    // Filed under the write's tag before the write goes to the socket; the callback-less write filed nothing.
    EXPECT_TRUE(tcpClient->getPendingSend(0).isCallable());
    EXPECT_FALSE(tcpClient->getPendingSend(1).isCallable());
    EXPECT_TRUE(tcpClient->getPendingSend(2).isCallable());
    EXPECT_TRUE(tcpClient->getPendingSend(3).isCallable());

    ASSERT_TRUE(peer.waitForBytes(0, 4));
    ASSERT_TRUE(delegate->waitFor([&] { return calls.calls().size() == 3; }));
    // Lets any extra callback run before checking that exactly three were called.
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_EQ(peer.received(0), "abcd");
    EXPECT_EQ(calls.calls(), (std::vector<int>{0, 2, 3}));
    // Each callback is called with an empty array.
    for (const auto& args : calls.arguments) EXPECT_EQ(args, Value::array());
    // Once called, a callback is no longer filed under its tag.
    for (long tag = 0; tag < 4; ++tag) EXPECT_FALSE(tcpClient->getPendingSend(tag).isCallable());
}

TEST_F(TcpSocketClientTest, WritesThatAreNeverCalledBack) {
    struct Case {
        std::string name;
        std::function<std::shared_ptr<TcpSocketClient>(TcpSocketClientTest&)> setUp;
        std::optional<std::vector<std::uint8_t>> data;
    };
    // Data that is empty or missing, a client already ended, one whose connect was refused, and
    // one that is listening.
    const Case cases[] = {
        {"empty data", [](TcpSocketClientTest& t) { return t.connected(1); }, std::vector<std::uint8_t>{}},
        {"missing data", [](TcpSocketClientTest& t) { return t.connected(2); }, std::nullopt},
        {"after end",
         [](TcpSocketClientTest& t) {
             auto c = t.connected(3);
             c->end();
             return c;
         },
         bytes("late")},
        {"refused connect",
         [](TcpSocketClientTest& t) {
             auto c = t.client(4);
             EXPECT_FALSE(c->connect("", 1, std::nullopt, nullptr));
             return c;
         },
         bytes("nowhere")},
        {"listening client",
         [](TcpSocketClientTest& t) {
             auto c = t.client(5);
             EXPECT_TRUE(c->listen("127.0.0.1", 0, nullptr));
             return c;
         },
         bytes("never sent")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tcpClient = c.setUp(*this);
        CallLog calls;
        // Moved into the callback below; `heldByCallback` expires only once that callback has been
        // destroyed.
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> heldByCallback = held;
        tcpClient->writeData(c.data, Callback([&calls, held = std::move(held)](Value) { calls.order.push_back(1); }));
        // A callback that can never be called is not kept: nothing is filed and what it holds is released.
        EXPECT_FALSE(tcpClient->getPendingSend(0).isCallable());
        EXPECT_TRUE(heldByCallback.expired());
        EXPECT_TRUE(Queue::runMainUntilIdle());
        EXPECT_TRUE(calls.calls().empty());
        // A second write, with missing data, files nothing under the next tag either.
        tcpClient->writeData(std::nullopt, calls.callback(2));
        EXPECT_FALSE(tcpClient->getPendingSend(1).isCallable());
    }
}

TEST_F(TcpSocketClientTest, EndSendsThePendingWritesThenClosesWithoutError) {
    auto tcpClient = connected(1);
    // Three mebibytes, so the data is still being sent when end is called.
    const std::string big(3 * 1024 * 1024, 'z');
    CallLog calls;
    tcpClient->writeData(bytes(big), calls.callback(0));
    tcpClient->writeData(bytes("!"), calls.callback(1));
    tcpClient->end();
    ASSERT_TRUE(delegate->waitForCount("close", 1));
    // Both callbacks run, in write order, before the close is reported.
    EXPECT_EQ(calls.calls(), (std::vector<int>{0, 1}));
    ASSERT_TRUE(peer.waitForEnd(0));
    // The peer receives every byte, then an orderly end of stream.
    EXPECT_TRUE(peer.received(0) == big + "!") << peer.received(0).size() << " bytes";
    EXPECT_EQ(peer.ending(0), "eof");
    const auto close = delegate->eventsOf("close")[0];
    EXPECT_EQ(close.id, 1);
    EXPECT_FALSE(close.error.has_value());
    // Idling the queue shows no second close follows.
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_EQ(delegate->count("close"), 1);
}

TEST_F(TcpSocketClientTest, DestroyFromAnyQueueClosesAtOnceAndDropsPendingWrites) {
    struct Case {
        std::string name;
        std::function<void(const std::shared_ptr<TcpSocketClient>&)> destroy;
    };
    const Case cases[] = {
        {"main queue",
         [](const std::shared_ptr<TcpSocketClient>& c) {
             // Posts destroy to the main queue and pumps it until that block has run.
             std::atomic<bool> done{false};
             Queue::main()->async([&] {
                 c->destroy();
                 done = true;
             });
             ASSERT_TRUE(Queue::runMainUntil([&] { return done.load(); }, 5s));
         }},
        {"serial queue",
         [](const std::shared_ptr<TcpSocketClient>& c) { Queue::serial("module")->sync([&] { c->destroy(); }); }},
        {"teardown thread",
         [](const std::shared_ptr<TcpSocketClient>& c) { std::thread([&] { c->destroy(); }).join(); }},
    };
    // With the peer not reading, the 48 MiB of writes below stay queued when destroy is called.
    peer.setReading(false);
    double id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tcpClient = connected(++id);
        CallLog calls;
        const std::string chunk(8 * 1024 * 1024, 'q');
        for (int i = 0; i < 6; ++i) tcpClient->writeData(bytes(chunk), calls.callback(i));
        c.destroy(tcpClient);
        // The address reads "unknown" as soon as destroy returns, before the close is reported.
        EXPECT_EQ(tcpClient->getAddress()["address"], "unknown");
        ASSERT_TRUE(delegate->waitFor([&] {
            for (const auto& e : delegate->eventsOf("close")) {
                if (e.id == id) return true;
            }
            return false;
        }));
        EXPECT_TRUE(Queue::runMainUntilIdle());
        // Dropped writes are never called back, so not all six callbacks run.
        EXPECT_LT(calls.calls().size(), 6u);
        const auto closes = delegate->eventsOf("close");
        // Closes accumulate in the fixture's delegate across cases, so after case n there are n.
        EXPECT_EQ(closes.size(), static_cast<std::size_t>(id));
        EXPECT_FALSE(closes.back().error.has_value());
    }
}

TEST_F(TcpSocketClientTest, APeerCloseIsNoErrorAndAResetIsOne) {
    struct Case {
        const char* name;
        void (LoopbackPeer::*end)(std::size_t);
        bool error;
    };
    // An orderly close by the peer reports no error; a reset reports ECONNRESET in the posix
    // domain.
    for (const auto& c : {Case{"close", &LoopbackPeer::close, false}, Case{"reset", &LoopbackPeer::reset, true}}) {
        SCOPED_TRACE(c.name);
        LoopbackPeer server;
        auto recorder = std::make_shared<RecordingDelegate>();
        auto tcpClient = TcpSocketClient::socketClientWithId(8, recorder);
        ASSERT_TRUE(tcpClient->connect("127.0.0.1", server.listen(), std::nullopt, nullptr));
        ASSERT_TRUE(recorder->waitForCount("connect", 1));
        ASSERT_TRUE(server.waitForConnections(1));
        (server.*c.end)(0);
        ASSERT_TRUE(recorder->waitForCount("close", 1));
        const auto close = recorder->eventsOf("close")[0];
        EXPECT_EQ(close.id, 8);
        EXPECT_EQ(close.error.has_value(), c.error);
        if (c.error) {
            EXPECT_EQ(close.error->domain, AsyncTcpSocketError::posixDomain);
            EXPECT_EQ(close.error->code, ECONNRESET);
            EXPECT_EQ(close.error->reasonText(), "Connection reset by peer");
        }
    }
}

TEST_F(TcpSocketClientTest, BlocksArriveInOrderAsTheyComeUnderTheClientsOwnIdentifier) {
    // Not cut to a whole number: 2.5 would read as socket 2, and every identifier past 2^63 as one number.
    for (const double id : {12.0, 2.5, -3.7, 1e300}) {
        SCOPED_TRACE(id);
        LoopbackPeer server;
        auto recorder = std::make_shared<RecordingDelegate>();
        auto tcpClient = TcpSocketClient::socketClientWithId(id, recorder);
        ASSERT_TRUE(tcpClient->connect("127.0.0.1", server.listen(), std::nullopt, nullptr));
        ASSERT_TRUE(recorder->waitForCount("connect", 1));
        ASSERT_TRUE(server.waitForConnections(1));
        const std::vector<std::string> blocks = {"one", "two two", std::string(100000, 'x'), "4"};
        std::string all;
        for (const auto& block : blocks) {
            // Taken before sending, so the next check counts this block's reports alone.
            const int before = recorder->count("data");
            all += block;
            server.send(0, block);
            ASSERT_TRUE(recorder->waitFor([&] { return recorder->dataFor(id) == all; }));
            // A small block is one report; one larger than a read buffer may take several.
            if (block.size() < 1000) {
                EXPECT_EQ(recorder->count("data"), before + 1) << block;
            }
        }
        // Every data report carries the client's own identifier.
        for (const auto& e : recorder->eventsOf("data")) EXPECT_EQ(e.id, id);
    }
}

TEST_F(TcpSocketClientTest, ADisconnectionWithCodeSevenIsNoErrorInAnyDomain) {
    struct Case {
        std::optional<Error> reported;
        std::optional<Error> handedOn;
    };
    const Error reset = AsyncTcpSocketError::posix(ECONNRESET);
    const Error tls = AsyncTcpSocketError::badCertificate("self-signed certificate");
    const Error withReason{"OtherDomain", 9, "text", "the reason"};
    // None, closedByPeer, and any error with code 7 in any domain are passed on as no error; the
    // rest are passed on unchanged.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {AsyncTcpSocketError::closedByPeer(), std::nullopt},
        {Error{"OtherDomain", 7, "closed", "whatever"}, std::nullopt},
        {reset, reset},
        {tls, tls},
        {withReason, withReason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported ? c.reported->domain + " " + std::to_string(c.reported->code) : "none");
        auto recorder = std::make_shared<RecordingDelegate>();
        auto socket = AsyncTcpSocket::create({});
        // Makes the client the socket's delegate, which the next line checks.
        auto tcpClient = TcpSocketClient::create(12, recorder, socket);
        EXPECT_EQ(socket->delegate(), tcpClient);
        // Called directly, so the close is recorded synchronously and counted without waiting.
        tcpClient->socketDidDisconnect(socket, c.reported);
        ASSERT_EQ(recorder->count("close"), 1);
        EXPECT_EQ(recorder->eventsOf("close")[0].id, 12);
        EXPECT_EQ(recorder->eventsOf("close")[0].error, c.handedOn);
    }
}

TEST_F(TcpSocketClientTest, ReportsThatFindNoDelegateLogTheirWarningAndStop) {
    // Connected with the delegate gone: a warning, and no read is started.
    {
        auto gone = std::make_shared<RecordingDelegate>();
        auto tcpClient = TcpSocketClient::socketClientWithId(12, gone);
        ASSERT_TRUE(tcpClient->connect("127.0.0.1", peer.listen(), std::nullopt, nullptr));
        // Drops the only strong reference to the delegate before the connect completes.
        gone.reset();
        ASSERT_TRUE(
            Queue::runMainUntil([&] { return log.count("didConnectToHost with nil clientDelegate for 12") == 1; }, 5s));
        ASSERT_TRUE(peer.waitForConnections(1));
        peer.send(0, "unread");
        EXPECT_TRUE(Queue::runMainUntilIdle());
        // No didReadData log means no read was started after the warning.
        EXPECT_EQ(log.countContaining("didReadData"), 0);
    }
    // A block read with the delegate gone: one warning, and nothing more is read.
    {
        auto gone = std::make_shared<RecordingDelegate>();
        auto tcpClient = TcpSocketClient::socketClientWithId(2.5, gone);
        // Reassigns the fixture's port to the peer's second listener; its connection is peer index
        // 1.
        ASSERT_TRUE(tcpClient->connect("127.0.0.1", port = peer.listen(), std::nullopt, nullptr));
        ASSERT_TRUE(gone->waitForCount("connect", 1));
        ASSERT_TRUE(peer.waitForConnections(2));
        gone.reset();
        peer.send(1, "first");
        ASSERT_TRUE(
            Queue::runMainUntil([&] { return log.count("didReadData with nil clientDelegate for 2.5") == 1; }, 5s));
        peer.send(1, "second");
        EXPECT_TRUE(Queue::runMainUntilIdle());
        // Only one didReadData warning: after the first block, nothing more is read.
        EXPECT_EQ(log.countContaining("didReadData"), 1);

        // Disconnected with the delegate gone: a warning naming the identifier.
        tcpClient->destroy();
        ASSERT_TRUE(Queue::runMainUntil(
            [&] { return log.count("socketDidDisconnect with nil clientDelegate for 2.5") == 1; }, 5s));
    }
    // Every log record is a warning with a source location inside TcpSocketClient.cpp.
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.level, LogLevel::Warning);
        EXPECT_EQ(record.file, "TcpSocketClient.cpp");
        EXPECT_GT(record.line, 0);
    }
}

TEST_F(TcpSocketClientTest, IdentifiersPrintAsScriptNumbers) {
    struct Case {
        double id;
        std::string text;
    };
    // Identifiers print as script numbers: whole values without a fraction, -0 as "0", large
    // values in exponent form, and "NaN" and "Infinity".
    const Case cases[] = {
        {12, "12"},      {2.5, "2.5"},        {-2.5, "-2.5"},        {0, "0"},
        {-0.0, "0"},     {5000, "5000"},      {0.1, "0.1"},          {123456789012.0, "123456789012"},
        {1e21, "1e+21"}, {-1e300, "-1e+300"}, {std::nan(""), "NaN"}, {INFINITY, "Infinity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TcpSocketClient::identifierText(c.id), c.text);
    }
    // A fresh client's method queue is the main queue, and it holds the delegate and id it was
    // made with.
    EXPECT_EQ(client()->methodQueue(), Queue::main());
    EXPECT_EQ(client(7)->id(), 7);
    EXPECT_EQ(client()->clientDelegate(), delegate);
}

TEST_F(TcpSocketClientTest, TlsIsAskedForOnlyByTheTextYesOrTrue) {
    const auto serverPort = peer.listen();
    // Different case, a trailing space, the texts "true" and "1", and non-text values.
    const Value values[] = {"YES", "Yes", "true", "1", "yes ", false, 1, nullptr, Value::object()};
    for (const auto& value : values) {
        SCOPED_TRACE(value.dump());
        // The next peer index, and also this client's id.
        const auto index = connections;
        auto tcpClient = client(static_cast<double>(index));
        ASSERT_TRUE(tcpClient->connect("127.0.0.1", serverPort, Value{{"useSSL", value}}, nullptr));
        ASSERT_TRUE(peer.waitForConnections(++connections));
        tcpClient->writeData(bytes("plain"), Callback());
        // The peer receives the plain bytes, so no TLS handshake was started.
        ASSERT_TRUE(peer.waitForBytes(index, 5));
        EXPECT_EQ(peer.received(index), "plain");
    }
    // None of these values led connect to log the startTLS line.
    EXPECT_EQ(log.count("---startTLS---"), 0);
}

}  // namespace
