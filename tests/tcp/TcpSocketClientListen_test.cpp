/*
 * Tests the listening side of TcpSocketClient by listening through the fixture's `listening`
 * helper, driving LoopbackPeer connections at the chosen port and reading back what a
 * RecordingDelegate recorded. The cases cover which loopback addresses a listen on a given host
 * accepts and how its address record reads, listens refused at once, and the identifiers, data,
 * writes and closes of accepted connections. They also cover what destroy, end and writeData do on
 * the listener itself. Events arrive asynchronously, so every check waits through the delegate's
 * wait helpers or Queue's main-run helpers.
 */
#include "tcp/TcpSocketClient.h"

#include "LoopbackPeer.h"
#include "RecordingDelegate.h"
#include "platform/foundation/Queue.h"
#include "platform/socket/AsyncTcpSocketError.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace quenlet;
using namespace quenlet::test;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// `make_address` throws on text it cannot parse, so every address given here must be a numeric
// literal.
tcp::endpoint at(const std::string& address, std::uint16_t port) {
    return tcp::endpoint(asio::ip::make_address(address), port);
}

class TcpSocketClientListenTest : public ::testing::Test {
protected:
    // Listens under `id` and answers the listening client; the delegate has heard "connect" during the call.
    std::shared_ptr<TcpSocketClient> listening(double id, const std::optional<std::string>& host) {
        // Built on the fixture's current `delegate`, so a test that swaps in a fresh delegate
        // before calling gets this listen's events on the new one.
        auto listener = TcpSocketClient::socketClientWithId(id, delegate);
        Error error;
        // Port 0 lets the system pick; the chosen port is read back through `portOf`.
        EXPECT_TRUE(listener->listen(host, 0, &error)) << error.description;
        EXPECT_EQ(delegate->count("connect"), 1);
        return listener;
    }

    std::uint16_t portOf(const std::shared_ptr<TcpSocketClient>& client) {
        // The address record holds the port as an int; the cast keeps its low 16 bits.
        return static_cast<std::uint16_t>(client->getAddress()["port"].get<int>());
    }

    LogCapture log;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(TcpSocketClientListenTest, WhereAListenAcceptsAndWhatItsAddressRecordSays) {
    struct Case {
        std::optional<std::string> host;
        std::string address;
        std::vector<std::string> reachable, unreachable;
    };
    // Each row gives the host passed to listen, the address its "connect" record should show, and
    // the peer addresses that should and should not be able to connect.
    const Case cases[] = {
        // "0.0.0.0" stands for the loopback addresses: both families, reported as IPv4 with the family IPv6.
        {"0.0.0.0", "127.0.0.1", {"127.0.0.1", "::1"}, {"127.0.0.2"}},
        {"", "0.0.0.0", {"127.0.0.1", "::1", "127.0.0.2"}, {}},
        {std::nullopt, "0.0.0.0", {"127.0.0.1", "::1", "127.0.0.2"}, {}},
        {"localhost", "127.0.0.1", {"127.0.0.1", "::1"}, {"127.0.0.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("<absent>"));
        // A fresh delegate per case keeps `count("connect") == 1` in `listening` and the `[0]`
        // below about this case alone.
        delegate = std::make_shared<RecordingDelegate>();
        auto listener = listening(7, c.host);
        const auto connect = delegate->eventsOf("connect")[0];
        EXPECT_EQ(connect.id, 7);
        EXPECT_EQ(connect.address["address"], c.address);
        // The family reads "IPv6" in every row, whichever address is shown.
        EXPECT_EQ(connect.address["family"], "IPv6");
        const auto port = portOf(listener);
        EXPECT_NE(port, 0);
        EXPECT_EQ(connect.address["port"], port);

        LoopbackPeer peers;
        // `peers.connect` returns the new connection's index, or a negative number when the
        // connect fails.
        for (const auto& address : c.reachable) EXPECT_GE(peers.connect(at(address, port)), 0) << address;
        for (const auto& address : c.unreachable) EXPECT_LT(peers.connect(at(address, port)), 0) << address;
        // Only reachable peers produce "connection" events, so their count is the number to wait
        // for.
        ASSERT_TRUE(delegate->waitForCount("connection", static_cast<int>(c.reachable.size())));
        listener->destroy();
        // Waiting for the close before the next case keeps one listener from overlapping the next.
        ASSERT_TRUE(delegate->waitForCount("close", 1));
    }
}

TEST_F(TcpSocketClientListenTest, AListenRefusedAtOnceLeavesAClientThatIsAlreadyConnected) {
    // Holds a port, so the third case can ask for the same port and meet EADDRINUSE.
    auto taken = listening(1, "127.0.0.1");
    struct Case {
        std::string host;
        std::int32_t port;
        std::string domain;
        long code;
    };
    // The first two rows name an interface and an address that the test expects no local interface
    // to match; the last reuses `taken`'s port.
    const Case cases[] = {
        {"nosuchif0", 0, AsyncTcpSocketError::domain, AsyncTcpSocketError::UnknownInterface},
        {"203.0.113.9", 0, AsyncTcpSocketError::domain, AsyncTcpSocketError::UnknownInterface},
        {"127.0.0.1", portOf(taken), AsyncTcpSocketError::posixDomain, EADDRINUSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto recorder = std::make_shared<RecordingDelegate>();
        auto client = TcpSocketClient::socketClientWithId(2, recorder);
        Error error;
        EXPECT_FALSE(client->listen(c.host, c.port, &error));
        EXPECT_EQ(error.domain, c.domain);
        EXPECT_EQ(error.code, c.code);
        // The refused listen still counts as a start: a later listen or connect on the same client
        // fails with kAlreadyConnected.
        EXPECT_FALSE(client->listen("", 0, &error));
        EXPECT_EQ(error.description, kAlreadyConnected);
        EXPECT_FALSE(client->connect("127.0.0.1", portOf(taken), std::nullopt, &error));
        EXPECT_EQ(error.description, kAlreadyConnected);
        client->end();
        client->destroy();
        // After the main queue idles, end and destroy on the refused client have reported nothing.
        EXPECT_TRUE(Queue::runMainUntilIdle());
        EXPECT_TRUE(recorder->events().empty());
    }
}

TEST_F(TcpSocketClientListenTest, AcceptedConnectionsGetTheirOwnIdentifiersDataClosesAndCallbacks) {
    auto listener = listening(7, "127.0.0.1");
    const auto port = portOf(listener);
    LoopbackPeer peers;
    for (int i = 0; i < 3; ++i) {
        // Waiting for each "connection" before the next connect keeps event order and peer index
        // in step.
        ASSERT_EQ(peers.connect(at("127.0.0.1", port)), i);
        ASSERT_TRUE(delegate->waitForCount("connection", i + 1));
    }
    const auto connections = delegate->eventsOf("connection");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(connections[i].id, 7);
        // Accepted connections are numbered from 5000 in accept order, while their events carry
        // the listener's id 7.
        EXPECT_EQ(connections[i].newId, 5000 + i);
        // The address record describes the peer's end: its own local port, shown as IPv4.
        EXPECT_EQ(connections[i].address,
                  (Value{{"port", peers.localEndpoint(i).port()}, {"address", "127.0.0.1"}, {"family", "IPv4"}}));
    }

    for (int i = 0; i < 3; ++i) peers.send(i, "from peer " + std::to_string(i));
    ASSERT_TRUE(delegate->waitFor([&] {
        for (int i = 0; i < 3; ++i) {
            if (delegate->dataFor(5000 + i) != "from peer " + std::to_string(i)) return false;
        }
        return true;
    }));

    int called[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        // `accepted(id)` is the client object the delegate was handed for that connection.
        auto accepted = delegate->accepted(5000 + i);
        ASSERT_NE(accepted, nullptr);
        EXPECT_EQ(accepted->id(), 5000 + i);
        // `i` is captured by value, so each callback counts into its own slot.
        accepted->writeData(bytes("to " + std::to_string(i)), Callback([&called, i](const Value&) { ++called[i]; }));
        // Four bytes is the length of "to 0", "to 1" and "to 2".
        ASSERT_TRUE(peers.waitForBytes(i, 4));
        EXPECT_EQ(peers.received(i), "to " + std::to_string(i));
    }
    ASSERT_TRUE(delegate->waitFor([&] { return called[0] + called[1] + called[2] == 3; }));

    // Each accepted connection's close carries its own identifier; the listener keeps listening.
    for (int i : {1, 0, 2}) {
        peers.close(i);
        ASSERT_TRUE(delegate->waitFor([&] {
            for (const auto& e : delegate->eventsOf("close")) {
                if (e.id == 5000 + i) return true;
            }
            return false;
        }));
    }
    for (const auto& close : delegate->eventsOf("close")) EXPECT_FALSE(close.error.has_value());
    EXPECT_EQ(delegate->count("close"), 3);
    // The fourth peer gets index 3, and its identifier continues at 5003 instead of reusing a
    // closed one.
    EXPECT_EQ(peers.connect(at("127.0.0.1", port)), 3);
    ASSERT_TRUE(delegate->waitForCount("connection", 4));
    EXPECT_EQ(delegate->eventsOf("connection")[3].newId, 5003);
}

TEST_F(TcpSocketClientListenTest, ClosingTheListenerLeavesAcceptedConnectionsWorking) {
    auto listener = listening(7, "127.0.0.1");
    LoopbackPeer peers;
    ASSERT_EQ(peers.connect(at("127.0.0.1", portOf(listener))), 0);
    ASSERT_TRUE(delegate->waitForCount("connection", 1));
    // Destroying the listener reports one close, under the listener's id 7.
    listener->destroy();
    ASSERT_TRUE(delegate->waitForCount("close", 1));
    EXPECT_EQ(delegate->eventsOf("close")[0].id, 7);

    peers.send(0, "after");
    // The accepted connection 5000 still delivers data and adds no close of its own.
    ASSERT_TRUE(delegate->waitFor([&] { return delegate->dataFor(5000) == "after"; }));
    EXPECT_EQ(delegate->count("close"), 1);
}

TEST_F(TcpSocketClientListenTest, AWriteOnAListenerIsNeverSentEndLeavesItOpenDestroyClosesIt) {
    auto listener = listening(7, "127.0.0.1");
    int called = 0;
    // The write has nowhere to go; the final check shows its callback is never called.
    listener->writeData(bytes("nowhere"), Callback([&](const Value&) { ++called; }));
    listener->end();
    EXPECT_TRUE(Queue::runMainUntilIdle());
    // end leaves the listener open: no close after the queue idles, and the next connect is still
    // accepted.
    EXPECT_EQ(delegate->count("close"), 0);
    LoopbackPeer peers;
    EXPECT_EQ(peers.connect(at("127.0.0.1", portOf(listener))), 0);
    listener->destroy();
    ASSERT_TRUE(delegate->waitForCount("close", 1));
    EXPECT_FALSE(delegate->eventsOf("close")[0].error.has_value());
    EXPECT_EQ(called, 0);
}

TEST_F(TcpSocketClientListenTest, AConnectionAcceptedAfterTheDelegateIsGoneIsClosedQuietly) {
    auto listener = listening(7, "127.0.0.1");
    const auto port = portOf(listener);
    // Drops the fixture's reference to the delegate before any connection arrives.
    delegate.reset();
    LoopbackPeer peers;
    ASSERT_EQ(peers.connect(at("127.0.0.1", port)), 0);
    // Pumps the main queue until the peer has recorded how its connection ended, or five seconds
    // pass.
    ASSERT_TRUE(Queue::runMainUntil([&] { return !peers.ending(0).empty(); }, 5s));
    // "eof" shows the accepted connection was closed in an orderly way without anything being
    // reported.
    EXPECT_EQ(peers.ending(0), "eof");
}

}  // namespace
