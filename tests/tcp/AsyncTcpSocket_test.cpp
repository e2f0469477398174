/*
 * Exercises AsyncTcpSocket end to end over real loopback connections. A LoopbackPeer plays the far
 * side and sends, reads, closes or resets on command, while a SocketRecorder collects each report
 * the socket makes and lets a test wait for a count of them. Most tests turn the main queue with
 * Queue::runMainUntil, runMainFor or runMainUntilIdle so that queued reports are delivered. They
 * then compare the recorder's ordered reports and the peer's received bytes with what was sent.
 * Table tests give each case its own peer and recorder so that counts start at zero. The static
 * hooks failSecondBindsForTesting and postsForTesting are set back to zero after use or read as a
 * difference.
 */
#include "platform/socket/AsyncTcpSocket.h"

#include "LoopbackPeer.h"
#include "ShortNoProgressLimit.h"
#include "SocketRecorder.h"
#include "platform/foundation/Queue.h"
#include "platform/socket/AsyncTcpSocketError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <thread>

using namespace quenlet;
using namespace quenlet::test;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// Builds a reproducible byte string whose content depends on position and seed, so that a lost,
// repeated or reordered byte shows up in a comparison. For example, with seed 7, byte 1 is (131 +
// 7) & 0xff = 138 and byte 2 is (262 + 7) & 0xff = 13.
std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) & 0xff);
    return out;
}

// A port nothing listens on: bound, then released.
std::uint16_t closedPort() {
    // The context and the acceptor are locals: both are destroyed when the function returns, which
    // closes the socket, so the returned port number had a listener a moment ago and has none now.
    asio::io_context context;
    tcp::acceptor probe(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

// Shares one peer and one recorder per test. Tables that need fresh counts per case build their
// own instead of using these fields.
class AsyncTcpSocketTest : public ::testing::Test {
protected:
    // Every socket made here reports to the fixture's recorder, so counts such as "connect" add up
    // across all sockets of one test.
    std::shared_ptr<AsyncTcpSocket> makeSocket() { return AsyncTcpSocket::create(recorder); }

    // A socket connected to the peer, with the peer's side of it at index 0.
    std::shared_ptr<AsyncTcpSocket> connected(const std::string& address = "127.0.0.1") {
        // EXPECT rather than ASSERT is used below because a gtest ASSERT can only return from a
        // void function, and this helper returns the socket.
        const auto port = peer.listen(address);
        auto socket = makeSocket();
        const Status started = socket->connect(address, port, std::nullopt);
        EXPECT_TRUE(started.ok()) << started.toString();
        // Waits for both sides: the "connect" report from the socket and the peer's accepted
        // connection. After that, the peer's index 0 is this socket's far end.
        EXPECT_TRUE(recorder->waitForCount("connect", 1));
        EXPECT_TRUE(peer.waitForConnections(1));
        return socket;
    }

    // A socket reporting to `to`, connected to `server`, which reads nothing until asked: for a table whose
    // cases each need a peer of their own.
    static std::shared_ptr<AsyncTcpSocket> connectedToSilent(LoopbackPeer& server,
                                                             const std::shared_ptr<SocketRecorder>& to) {
        // The peer is told to stop reading before it accepts, so every byte the socket sends piles
        // up in kernel buffers. Unlike connected, this helper does not wait for a "connect"
        // report, only for the server to see the connection.
        server.setReading(false);
        auto socket = AsyncTcpSocket::create(to);
        EXPECT_TRUE(socket->connect("127.0.0.1", server.listen(), std::nullopt).ok());
        EXPECT_TRUE(server.waitForConnections(1));
        return socket;
    }

    // A socket reporting to `to`, connected to `server`, with its reading on: for a case of its own.
    static std::shared_ptr<AsyncTcpSocket> readingFrom(LoopbackPeer& server,
                                                       const std::shared_ptr<SocketRecorder>& to) {
        auto socket = AsyncTcpSocket::create(to);
        EXPECT_TRUE(socket->connect("127.0.0.1", server.listen(), std::nullopt).ok());
        EXPECT_TRUE(to->waitForCount("connect", 1));
        EXPECT_TRUE(server.waitForConnections(1));
        // Reading is switched on only after both sides see the connection, so the first report a
        // peer action can cause comes after the "connect" report.
        socket->setReading(true);
        return socket;
    }

    // The default peer serves the fixture's tests. Its connection index 0 is the socket made by
    // connected.
    LoopbackPeer peer;
    std::shared_ptr<SocketRecorder> recorder = std::make_shared<SocketRecorder>();
};

TEST_F(AsyncTcpSocketTest, ConnectReportsThePeersNumericHostAndPort) {
    struct Case {
        std::string listenOn;
        std::string host;
        bool ipv6;
    };
    for (const auto& c :
         {Case{"127.0.0.1", "127.0.0.1", false}, Case{"::1", "::1", true}, Case{"127.0.0.1", "localhost", false}}) {
        SCOPED_TRACE(c.host);
        LoopbackPeer server;
        auto recorder = std::make_shared<SocketRecorder>();
        const auto port = server.listen(c.listenOn);
        auto socket = AsyncTcpSocket::create(recorder);
        const Status started = socket->connect(c.host, port, std::nullopt);
        ASSERT_TRUE(started.ok()) << started.toString();
        ASSERT_TRUE(recorder->waitForCount("connect", 1));
        EXPECT_EQ(recorder->connectedHost, c.listenOn);
        EXPECT_EQ(recorder->connectedPort, port);
        EXPECT_TRUE(socket->isConnected());
        EXPECT_EQ(socket->connectedHost(), c.listenOn);
        EXPECT_EQ(socket->connectedPort(), port);
        EXPECT_EQ(socket->isIPv6(), c.ipv6);
        EXPECT_EQ(socket->isIPv4(), !c.ipv6);
        ASSERT_TRUE(server.waitForConnections(1));
        // The socket's own port must match the port the server sees as the remote end of its only
        // connection.
        EXPECT_EQ(socket->localPort(), server.remoteEndpoint(0).port());
    }
}

TEST_F(AsyncTcpSocketTest, ConnectRefusedAtOnceNeverStartsAndNeverReports) {
    struct Case {
        std::optional<std::string> host;
        std::optional<std::string> interface;
        long code;
    };
    const auto port = peer.listen();
    // Each case fails before any network work. An empty or absent host is InvalidHost even with a
    // bad interface beside it, so the host is checked first. Any unknown name, name with a port,
    // wildcard, link-local or non-local address as interface is UnknownInterface.
    const Case cases[] = {
        {std::nullopt, std::nullopt, AsyncTcpSocketError::InvalidHost},
        {"", std::nullopt, AsyncTcpSocketError::InvalidHost},
        {"", "nosuchif0", AsyncTcpSocketError::InvalidHost},
        {"127.0.0.1", "nosuchif0", AsyncTcpSocketError::UnknownInterface},
        {"127.0.0.1", "nosuchif0:5555", AsyncTcpSocketError::UnknownInterface},
        {"127.0.0.1", "0.0.0.0", AsyncTcpSocketError::UnknownInterface},
        {"127.0.0.1", "fe80::1", AsyncTcpSocketError::UnknownInterface},
        {"127.0.0.1", "203.0.113.9", AsyncTcpSocketError::UnknownInterface},
    };
    std::vector<std::shared_ptr<AsyncTcpSocket>> refused;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("<none>") + " via " + c.interface.value_or("<none>"));
        auto socket = makeSocket();
        // The refusal comes back as the returned Status, not as a later report. The error carries
        // a description but no failure reason.
        const Status refusedAtOnce = socket->connect(c.host, port, c.interface);
        ASSERT_FALSE(refusedAtOnce.ok());
        const Error& error = refusedAtOnce.error();
        EXPECT_EQ(error.domain, AsyncTcpSocketError::domain);
        EXPECT_EQ(error.code, c.code);
        EXPECT_FALSE(error.description.empty());
        EXPECT_FALSE(error.failureReason.has_value());
        // Nothing takes on a socket that never started, and closing it reports nothing.
        socket->startTLS(TlsSettings{true});
        socket->write(bytes("x"), 1);
        socket->setReading(true);
        socket->disconnectAfterWriting();
        socket->disconnect();
        EXPECT_FALSE(socket->isConnected());
        EXPECT_FALSE(socket->isReading());
        // Keeping each refused socket alive until the loop is idle means any report it had queued
        // could still reach the recorder, where the emptiness check below would catch it.
        refused.push_back(socket);
    }
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_TRUE(recorder->reports().empty());
    // The peer listened throughout, so a count of zero shows that no refused case opened a
    // connection.
    EXPECT_EQ(peer.connectionCount(), 0u);
}

TEST_F(AsyncTcpSocketTest, ConnectionThatFailsLaterIsADisconnectionWithTheOsError) {
    auto socket = makeSocket();
    // The connect call itself succeeds because the failure only comes back from the OS later. It
    // then arrives as a "disconnect" carrying the POSIX error, never as a "connect".
    ASSERT_TRUE(socket->connect("127.0.0.1", closedPort(), std::nullopt).ok());
    ASSERT_TRUE(recorder->waitForCount("disconnect", 1));
    const auto error = recorder->reportsOf("disconnect")[0].error;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, AsyncTcpSocketError::posixDomain);
    EXPECT_EQ(error->code, ECONNREFUSED);
    EXPECT_EQ(error->description, "Connection refused");
    EXPECT_EQ(recorder->count("connect"), 0);
    // A disconnect after the failure adds no second report, as the count of one after the idle
    // loop shows.
    socket->disconnect();
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_EQ(recorder->count("disconnect"), 1);
}

TEST_F(AsyncTcpSocketTest, ReadsReportEachBlockInOrderWithTheBytesThatArrived) {
    auto socket = connected();
    socket->setReading(true);
    const char* blocks[] = {"first", "second block", "3", "last one"};
    // Each block is sent only after the previous read is reported. Otherwise TCP could merge
    // consecutive sends into one read, and the one-report-per-block check would fail.
    for (int i = 0; i < 4; ++i) {
        peer.send(0, blocks[i]);
        ASSERT_TRUE(recorder->waitForCount("read", i + 1));
    }
    const auto reads = recorder->reportsOf("read");
    ASSERT_EQ(reads.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(reads[i].data, blocks[i]);
    EXPECT_TRUE(socket->isReading());
}

TEST_F(AsyncTcpSocketTest, ABigSendArrivesWholeInBlocksOfAtMost64KiB) {
    auto socket = connected();
    const std::string sent = pattern(300 * 1024, 7);
    socket->setReading(true);
    peer.send(0, sent);
    // 300 KiB is more than one read can hold, so the data has to come in several reports. The wait
    // ends once the joined read data reaches the size sent.
    ASSERT_TRUE(Queue::runMainUntil([&] { return recorder->readData().size() >= sent.size(); }, 5s));
    EXPECT_TRUE(recorder->readData() == sent) << recorder->readData().size() << " bytes";
    // No read report may be empty or larger than 64 KiB.
    for (const auto& read : recorder->reportsOf("read")) {
        EXPECT_GE(read.data.size(), 1u);
        EXPECT_LE(read.data.size(), 64u * 1024);
    }
}

// Turned off mid-stream, the switch holds every byte back; turned on again, each byte arrives exactly once.
// Turned off from inside a read report, the block after it waits too.
TEST_F(AsyncTcpSocketTest, ReadingTurnedOffDeliversNothingAndTurnedOnDeliversEveryByteOnce) {
    auto socket = connected();
    EXPECT_FALSE(socket->isReading());
    const std::string sent = pattern(1024 * 1024, 8);
    // half is 512 KiB. Reading is turned off once at least 256 KiB has been reported, so the
    // switch falls in the middle of the data that is flowing.
    const std::size_t half = sent.size() / 2;
    socket->setReading(true);
    peer.send(0, sent.substr(0, half));
    ASSERT_TRUE(Queue::runMainUntil([&] { return recorder->readData().size() >= half / 2; }, 5s));
    socket->setReading(false);
    EXPECT_FALSE(socket->isReading());
    // Runs any report already queued before the switch, so heldAt and bytesAt are taken only after
    // everything delivered has landed.
    EXPECT_TRUE(Queue::runMainUntilIdle());
    const auto heldAt = recorder->count("read");
    const auto bytesAt = recorder->readData().size();
    peer.send(0, sent.substr(half));
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_EQ(recorder->count("read"), heldAt) << "a block arrived while reading was off";
    EXPECT_EQ(recorder->readData().size(), bytesAt);

    socket->setReading(true);
    ASSERT_TRUE(Queue::runMainUntil([&] { return recorder->readData().size() >= sent.size(); }, 10s));
    EXPECT_TRUE(Queue::runMainUntilIdle());
    // An equal size after the idle loop, together with equal content, shows that no byte was
    // reported twice once reading resumed.
    EXPECT_EQ(recorder->readData().size(), sent.size());
    EXPECT_TRUE(recorder->readData() == sent);

    // Off from inside a report: the next block waits for the switch.
    recorder->onRead = [&] { socket->setReading(false); };
    peer.send(0, "one");
    // onRead turns reading off inside this report, so "two", sent after it, must wait for the next
    // setReading(true). The expected total is sent, then "one", then "two".
    ASSERT_TRUE(recorder->waitForCount("read", recorder->count("read") + 1));
    const auto count = recorder->count("read");
    recorder->onRead = nullptr;
    peer.send(0, "two");
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_EQ(recorder->count("read"), count);
    socket->setReading(true);
    ASSERT_TRUE(recorder->waitForCount("read", count + 1));
    EXPECT_TRUE(recorder->readData() == sent + "one" + "two");
}

TEST_F(AsyncTcpSocketTest, WritesGoOutInOrderWithOneReportEachAndNoneForEmptyOnes) {
    auto socket = connected();
    const std::string big = pattern(512 * 1024, 3);
    // Tag 11 is an empty write. Only tags 10, 12 and 13 may be reported, in that order.
    socket->write(bytes("a"), 10);
    socket->write({}, 11);
    socket->write(bytes(big), 12);
    socket->write(bytes("tail"), 13);
    // Waits for 1 + 524288 + 4 bytes, the sum of the three non-empty writes.
    ASSERT_TRUE(peer.waitForBytes(0, 1 + big.size() + 4));
    ASSERT_TRUE(recorder->waitForCount("write", 3));
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_TRUE(peer.received(0) == "a" + big + "tail") << peer.received(0).size() << " bytes";
    const auto writes = recorder->reportsOf("write");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].tag, 10);
    EXPECT_EQ(writes[1].tag, 12);
    EXPECT_EQ(writes[2].tag, 13);
}

TEST_F(AsyncTcpSocketTest, ManyWritesSentTogetherAreStillReportedOneByOneInOrder) {
    auto socket = connected();
    std::string expected;
    for (long tag = 0; tag < 1000; ++tag) {
        // Mostly tiny writes, with one larger than a whole gathered send now and then.
        const std::string block =
            tag % 250 == 0 ? pattern(300 * 1024, static_cast<unsigned>(tag)) : std::to_string(tag) + ",";
        expected += block;
        socket->write(bytes(block), tag);
    }
    ASSERT_TRUE(peer.waitForBytes(0, expected.size()));
    ASSERT_TRUE(recorder->waitForCount("write", 1000));
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_TRUE(peer.received(0) == expected) << peer.received(0).size() << " of " << expected.size() << " bytes";
    const auto writes = recorder->reportsOf("write");
    ASSERT_EQ(writes.size(), 1000u);
    // Report i must carry tag i: even when sends are gathered together, the reports stay one per
    // write and in order.
    for (long tag = 0; tag < 1000; ++tag) EXPECT_EQ(writes[tag].tag, tag);
}

TEST_F(AsyncTcpSocketTest, CloseAfterWritingSendsEverythingQueuedThenClosesWithoutError) {
    auto socket = connected();
    const std::string big = pattern(2 * 1024 * 1024, 11);
    socket->setReading(true);
    socket->write(bytes(big), 1);
    socket->write(bytes("end"), 2);
    // The write queued after disconnectAfterWriting (tag 3) and the setReading after it must have
    // no effect. The report list below has no third write.
    socket->disconnectAfterWriting();
    socket->write(bytes("refused"), 3);
    socket->setReading(true);
    ASSERT_TRUE(recorder->waitForCount("disconnect", 1));
    ASSERT_TRUE(peer.waitForEnd(0));
    EXPECT_TRUE(peer.received(0) == big + "end") << peer.received(0).size() << " bytes";
    // "eof" means the peer saw an orderly end rather than a reset.
    EXPECT_EQ(peer.ending(0), "eof");

    const auto reports = recorder->reports();
    // Index 0 is the "connect" report that the connected helper waited for.
    ASSERT_EQ(reports.size(), 4u);  // connect, two writes, disconnect
    EXPECT_EQ(reports[1].kind, "write");
    EXPECT_EQ(reports[1].tag, 1);
    EXPECT_EQ(reports[2].kind, "write");
    EXPECT_EQ(reports[2].tag, 2);
    EXPECT_EQ(reports[3].kind, "disconnect");
    EXPECT_FALSE(reports[3].error.has_value());
}

TEST_F(AsyncTcpSocketTest, AfterCloseAfterWritingThePeerCanStillSendWithoutLosingWhatItHasNotRead) {
    peer.setReading(false);
    auto socket = connected();
    const std::string sent = pattern(1024 * 1024, 9);
    socket->write(bytes(sent), 1);
    socket->disconnectAfterWriting();
    // The peer talks before reading: a closed socket would answer with a reset and its unread data would go.
    peer.send(0, "late words");
    // The peer is still not reading, so most of the 1 MiB is undelivered. For 300 ms no disconnect
    // may be reported.
    Queue::runMainFor(300ms);
    EXPECT_EQ(recorder->count("disconnect"), 0) << "the close is reported only once the peer has every byte";
    peer.startReading(0);
    ASSERT_TRUE(peer.waitForEnd(0));
    EXPECT_EQ(peer.ending(0), "eof");
    EXPECT_TRUE(peer.received(0) == sent) << peer.received(0).size() << " of " << sent.size() << " bytes";
    ASSERT_TRUE(recorder->waitForCount("disconnect", 1));
    EXPECT_FALSE(recorder->reportsOf("disconnect")[0].error.has_value());
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_EQ(recorder->count("disconnect"), 1);
    // Reading was never turned on, so the peer's "late words" must never show up as a read report.
    EXPECT_EQ(recorder->count("read"), 0);
}

// A peer that takes nothing ends the wait of `end` with an error, whether the kernel holds every byte
// already (the FIN is out) or writes are still queued behind a full send buffer.
TEST_F(AsyncTcpSocketTest, AfterCloseAfterWritingAPeerThatStopsTakingBytesEndsItWithAnError) {
    struct Case {
        const char* name;
        std::size_t bytes;
        bool allHanded;
    };
    // The limit object lives across both cases, so it is in force for each of them.
    const ShortNoProgressLimit limit(300ms);
    for (const auto c :
         {Case{"the kernel takes every byte", 512 * 1024, true}, Case{"writes stay queued", 32 * 1024 * 1024, false}}) {
        SCOPED_TRACE(c.name);
        LoopbackPeer server;
        auto recorder = std::make_shared<SocketRecorder>();
        auto socket = connectedToSilent(server, recorder);
        socket->write(bytes(pattern(c.bytes, 4)), 1);
        socket->disconnectAfterWriting();
        ASSERT_TRUE(recorder->waitForCount("disconnect", 1));
        EXPECT_EQ(recorder->count("write"), c.allHanded ? 1 : 0);
        const auto error = recorder->reportsOf("disconnect")[0].error;
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain, AsyncTcpSocketError::domain);
        EXPECT_EQ(error->code, AsyncTcpSocketError::EndNotDelivered);
        EXPECT_NE(error->description.find("stopped taking data after end"), std::string::npos) << error->description;
        EXPECT_TRUE(Queue::runMainUntilIdle());
        // Counted again after the idle loop, so that no second disconnect report follows the error
        // one.
        EXPECT_EQ(recorder->count("disconnect"), 1);
        EXPECT_FALSE(socket->isConnected());
    }
}

// While the tail of `end` waits for a peer that has not read yet: `disconnect` cuts it and reports without
// error at once; a release lets it go on, unreported, until the peer has everything.
TEST_F(AsyncTcpSocketTest, DuringTheWaitAfterCloseAfterWritingDisconnectCutsAndReleaseGoesOn) {
    struct Case {
        const char* name;
        bool release;
    };
    for (const auto c : {Case{"disconnect", false}, Case{"release", true}}) {
        SCOPED_TRACE(c.name);
        LoopbackPeer server;
        auto recorder = std::make_shared<SocketRecorder>();
        auto socket = connectedToSilent(server, recorder);
        const std::string sent = pattern(1024 * 1024, 2);
        socket->write(bytes(sent), 1);
        socket->disconnectAfterWriting();
        // 200 ms with a silent peer leaves the 1 MiB undelivered, and no report has come yet.
        Queue::runMainFor(200ms);
        ASSERT_EQ(recorder->count("disconnect"), 0);
        if (c.release) {
            // Dropping the last reference lets the pending end go on. The server then reads and
            // must see every byte followed by an orderly end, and the recorder must get no report
            // at all.
            socket.reset();
            Queue::runMainFor(100ms);
            server.startReading(0);
            ASSERT_TRUE(server.waitForEnd(0));
            EXPECT_EQ(server.ending(0), "eof") << "a released wait must not reset the connection";
            EXPECT_TRUE(server.received(0) == sent) << server.received(0).size() << " bytes";
            EXPECT_TRUE(Queue::runMainUntilIdle());
            EXPECT_EQ(recorder->count("disconnect"), 0);
        } else {
            // The disconnect is seen at once through isConnected, before its single report
            // arrives.
            socket->disconnect();
            EXPECT_FALSE(socket->isConnected());
            ASSERT_TRUE(recorder->waitForCount("disconnect", 1));
            EXPECT_FALSE(recorder->reportsOf("disconnect")[0].error.has_value());
            EXPECT_TRUE(Queue::runMainUntilIdle());
            EXPECT_EQ(recorder->count("disconnect"), 1);
        }
    }
}

TEST_F(AsyncTcpSocketTest, DisconnectClosesBeforeReturningDropsQueuedWorkAndReportsOnce) {
    peer.setReading(false);
    auto socket = connected();
    const std::string chunk = pattern(8 * 1024 * 1024, 5);
    // Eight writes of 8 MiB each, 64 MiB in all, queue up against a peer that reads nothing. At
    // least one of them is still unsent when disconnect runs.
    for (long tag = 0; tag < 8; ++tag) socket->write(bytes(chunk), tag);
    socket->setReading(true);
    ASSERT_TRUE(socket->isReading());
    socket->disconnect();
    EXPECT_FALSE(socket->isConnected());
    EXPECT_FALSE(socket->isReading());
    // The repeated disconnect and the later disconnectAfterWriting must not add a report: the
    // count stays at one after the idle loop.
    socket->disconnect();
    socket->disconnectAfterWriting();
    ASSERT_TRUE(recorder->waitForCount("disconnect", 1));
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_EQ(recorder->count("disconnect"), 1);
    EXPECT_FALSE(recorder->reportsOf("disconnect")[0].error.has_value());
    // Fewer than eight write reports shows that the queued work was dropped, not flushed.
    EXPECT_LT(recorder->count("write"), 8);
}

TEST_F(AsyncTcpSocketTest, AReportAlreadyQueuedStillArrivesAfterTheClose) {
    auto socket = connected();
    socket->write(bytes("ping"), 21);
    // A main-loop socket sends inside `write` and reports from a later turn of the loop. Waiting for the
    // peer's bytes without turning the loop leaves the write out and its report queued at the close.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (peer.received(0).size() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(peer.received(0), "ping");
    ASSERT_EQ(recorder->count("write"), 0);
    socket->disconnect();
    ASSERT_TRUE(recorder->waitForCount("disconnect", 1));
    const auto reports = recorder->reports();
    // Connect, then the queued write report with tag 21, then the disconnect: the close does not
    // discard a report that was already queued.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1].kind, "write");
    EXPECT_EQ(reports[1].tag, 21);
    EXPECT_EQ(reports[2].kind, "disconnect");
}

TEST_F(AsyncTcpSocketTest, HowThePeerEndsDecidesTheDisconnectionError) {
    struct Case {
        const char* name;
        // A pointer to a LoopbackPeer member that takes a connection index lets each case choose
        // how the server ends connection 0.
        void (LoopbackPeer::*end)(std::size_t);
        std::string domain;
        long code;
    };
    for (const auto& c :
         {Case{"orderly close", &LoopbackPeer::close, AsyncTcpSocketError::domain, AsyncTcpSocketError::ClosedByPeer},
          Case{"reset", &LoopbackPeer::reset, AsyncTcpSocketError::posixDomain, ECONNRESET}}) {
        SCOPED_TRACE(c.name);
        LoopbackPeer server;
        auto recorder = std::make_shared<SocketRecorder>();
        auto socket = readingFrom(server, recorder);
        (server.*c.end)(0);
        ASSERT_TRUE(recorder->waitForCount("disconnect", 1));
        const auto error = recorder->reportsOf("disconnect")[0].error;
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain, c.domain);
        EXPECT_EQ(error->code, c.code);
        EXPECT_FALSE(socket->isConnected());
    }
}

TEST_F(AsyncTcpSocketTest, ReleasingAnOpenSocketClosesItWithoutAReport) {
    auto socket = connected();
    socket->setReading(true);
    // Releasing the only reference ends the connection as the peer sees it, but no "disconnect"
    // report follows, even after the idle loop.
    socket.reset();
    ASSERT_TRUE(peer.waitForEnd(0));
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_EQ(recorder->count("disconnect"), 0);
}

TEST_F(AsyncTcpSocketTest, WorkQueuedBeforeATlsRequestGoesOutPlainAndTheHandshakeFollows) {
    auto socket = connected();
    socket->write(bytes("PLA"), 1);
    socket->write(bytes("IN"), 2);
    socket->startTLS(TlsSettings{true});
    socket->write(bytes("SECRET"), 3);
    // The peer needs 5 plain bytes and at least 3 more, enough to see the first byte of what
    // follows them.
    ASSERT_TRUE(peer.waitForBytes(0, 5 + 3));
    const auto received = peer.received(0);
    EXPECT_EQ(received.substr(0, 5), "PLAIN");
    EXPECT_EQ(static_cast<unsigned char>(received[5]), 0x16);  // a TLS handshake record: the ClientHello
    // "SECRET", written after startTLS, must never appear as plaintext on the wire.
    EXPECT_EQ(received.find("SECRET"), std::string::npos);
}

TEST_F(AsyncTcpSocketTest, AfterATlsRequestWhatThePeerSendsGoesToTlsNotToAPlainReadStillWaiting) {
    auto socket = connected();
    socket->setReading(true);
    peer.send(0, "early");
    ASSERT_TRUE(recorder->waitForCount("read", 1));
    EXPECT_EQ(recorder->readData(), "early");
    // Reading is on again, so a plain receive waits when TLS is asked for.
    EXPECT_TRUE(Queue::runMainUntilIdle());
    socket->startTLS(TlsSettings{true});
    ASSERT_TRUE(peer.waitForBytes(0, 1));
    EXPECT_EQ(static_cast<unsigned char>(peer.received(0)[0]), 0x16);  // the ClientHello
    // Not a handshake reply: TLS fails on it, and no byte of it is reported as read.
    peer.send(0, "not a handshake reply");
    ASSERT_TRUE(recorder->waitForCount("disconnect", 1));
    // The count stays at the one plain read: the bytes sent after startTLS went to TLS, which
    // failed on them and ended with an error.
    EXPECT_EQ(recorder->count("read"), 1);
    EXPECT_TRUE(recorder->reportsOf("disconnect").front().error.has_value());
}

TEST_F(AsyncTcpSocketTest, AcceptListensWhereTheDescriptionSays) {
    struct Case {
        std::optional<std::string> description;
        std::string localHost;
        bool ipv4, ipv6;
        std::vector<std::string> reachable, unreachable;
    };
    const Case cases[] = {
        {"localhost", "127.0.0.1", true, true, {"127.0.0.1", "::1"}, {"127.0.0.2"}},
        {"loopback", "127.0.0.1", true, true, {"127.0.0.1", "::1"}, {"127.0.0.2"}},
        {"lo", "127.0.0.1", true, true, {"127.0.0.1", "::1"}, {"127.0.0.2"}},
        {"127.0.0.1", "127.0.0.1", true, false, {"127.0.0.1"}, {"::1", "127.0.0.2"}},
        {"", "0.0.0.0", true, true, {"127.0.0.1", "::1", "127.0.0.2"}, {}},
        {std::nullopt, "0.0.0.0", true, true, {"127.0.0.1", "::1", "127.0.0.2"}, {}},
        // An IPv6 literal is that address alone, never every address.
        {"::1", "::1", false, true, {"::1"}, {"127.0.0.1"}},
        {"[::1]", "::1", false, true, {"::1"}, {"127.0.0.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description.value_or("<absent>"));
        auto recorder = std::make_shared<SocketRecorder>();
        auto listener = AsyncTcpSocket::create(recorder);
        // Port 0 lets the listener pick a free port, which localPort reads back below.
        const Status started = listener->accept(c.description, 0);
        ASSERT_TRUE(started.ok()) << started.toString();
        EXPECT_FALSE(listener->isConnected());
        EXPECT_EQ(listener->localHost(), c.localHost);
        EXPECT_EQ(listener->isIPv4(), c.ipv4);
        EXPECT_EQ(listener->isIPv6(), c.ipv6);
        const auto port = listener->localPort();
        ASSERT_NE(port, 0);
        LoopbackPeer client;
        for (const auto& address : c.reachable) {
            // A non-negative result from client.connect counts as connected and a negative one as
            // refused.
            EXPECT_GE(client.connect(tcp::endpoint(asio::ip::make_address(address), port)), 0) << address;
        }
        for (const auto& address : c.unreachable) {
            EXPECT_LT(client.connect(tcp::endpoint(asio::ip::make_address(address), port)), 0) << address;
        }
        // Each reachable address must produce exactly one "accept" report on this listener's own
        // recorder.
        ASSERT_TRUE(recorder->waitForCount("accept", static_cast<int>(c.reachable.size())));
        listener->disconnect();
        ASSERT_TRUE(recorder->waitForCount("disconnect", 1));
    }
}

TEST_F(AsyncTcpSocketTest, AcceptTakesThePortPieceOnlyWhenThePortIsZero) {
    const auto free1 = closedPort();
    auto listener = makeSocket();
    // With port 0, the ":port" part of the description decides the port.
    ASSERT_TRUE(listener->accept("localhost:" + std::to_string(free1), 0).ok());
    EXPECT_EQ(listener->localPort(), free1);

    const auto free2 = closedPort();
    auto other = makeSocket();
    // With a non-zero port argument, the ":1" in the description is ignored and free2 is used.
    ASSERT_TRUE(other->accept("localhost:1", free2).ok());
    EXPECT_EQ(other->localPort(), free2);
}

TEST_F(AsyncTcpSocketTest, AcceptRefusedAtOnceNeverStartsAndNeverReports) {
    auto taken = makeSocket();
    ASSERT_TRUE(taken->accept("127.0.0.1", 0).ok());
    struct Case {
        std::string description;
        std::uint16_t port;
        std::string domain;
        long code;
    };
    const Case cases[] = {
        {"nosuchif0", 0, AsyncTcpSocketError::domain, AsyncTcpSocketError::UnknownInterface},
        {"0.0.0.0", 0, AsyncTcpSocketError::domain, AsyncTcpSocketError::UnknownInterface},
        {"203.0.113.9", 0, AsyncTcpSocketError::domain, AsyncTcpSocketError::UnknownInterface},
        {"127.0.0.1", taken->localPort(), AsyncTcpSocketError::posixDomain, EADDRINUSE},
    };
    std::vector<std::shared_ptr<AsyncTcpSocket>> refused;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        auto socket = makeSocket();
        const Status refusedAtOnce = socket->accept(c.description, c.port);
        ASSERT_FALSE(refusedAtOnce.ok());
        const Error& error = refusedAtOnce.error();
        EXPECT_EQ(error.domain, c.domain);
        EXPECT_EQ(error.code, c.code);
        // A disconnect on a listener that never started must report nothing. The socket is kept
        // alive so the check after the idle loop would catch a late report.
        socket->disconnect();
        refused.push_back(socket);
    }
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_TRUE(recorder->reports().empty());
}

TEST_F(AsyncTcpSocketTest, AnAcceptedSocketReadsOnlyWhenAskedAndOutlivesItsListener) {
    auto listener = makeSocket();
    ASSERT_TRUE(listener->accept("127.0.0.1", 0).ok());
    LoopbackPeer client;
    // Zero is expected here because this client makes its first connection.
    ASSERT_EQ(client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener->localPort())), 0);
    ASSERT_TRUE(recorder->waitForCount("accept", 1));
    auto accepted = recorder->acceptedSockets().at(0);
    EXPECT_TRUE(accepted->isConnected());
    EXPECT_EQ(accepted->connectedPort(), client.localEndpoint(0).port());
    // An accepted socket starts out reporting to the listener's delegate, the fixture's recorder.
    EXPECT_EQ(accepted->delegate(), recorder);

    client.send(0, "hello");
    EXPECT_TRUE(Queue::runMainUntilIdle());
    // "hello" waits unreported because the accepted socket does not read until it is asked to.
    EXPECT_EQ(recorder->count("read"), 0);

    // The owner of the accepted socket takes the listener's receiver's place.
    auto owner = std::make_shared<SocketRecorder>();
    accepted->setDelegate(owner);
    // The listener is closed before reading starts, so the read and the write below show that the
    // accepted socket works without it.
    listener->disconnect();
    accepted->setReading(true);
    ASSERT_TRUE(owner->waitForCount("read", 1));
    EXPECT_EQ(owner->reportsOf("read")[0].data, "hello");
    accepted->write(bytes("back"), 0);
    ASSERT_TRUE(client.waitForBytes(0, 4));
    EXPECT_EQ(client.received(0), "back");
    // The fixture's recorder never sees a read: after setDelegate, reports go to owner alone.
    EXPECT_EQ(recorder->count("read"), 0);
}

TEST_F(AsyncTcpSocketTest, ABindThatFailsOnThePortRetryLeavesNoDeadListenerBehind) {
    // The first family picks a port, the second finds it taken, and the bind starts over on a new port.
    AsyncTcpSocket::failSecondBindsForTesting(1);
    auto listener = makeSocket();
    const Status started = listener->accept("localhost", 0);
    ASSERT_TRUE(started.ok()) << started.toString();
    // The hook is set back at once so that later binds in this test and in later tests are not
    // made to fail.
    AsyncTcpSocket::failSecondBindsForTesting(0);
    LoopbackPeer client;
    for (const char* address : {"127.0.0.1", "::1"})
        EXPECT_GE(client.connect(tcp::endpoint(asio::ip::make_address(address), listener->localPort())), 0) << address;
    ASSERT_TRUE(recorder->waitForCount("accept", 2));
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_EQ(recorder->count("disconnect"), 0) << "no accept was armed on a closed listening socket";

    // When every retry fails, nothing is left listening and nothing is reported.
    AsyncTcpSocket::failSecondBindsForTesting(1000);
    auto refused = makeSocket();
    const Status refusedAtOnce = refused->accept("localhost", 0);
    AsyncTcpSocket::failSecondBindsForTesting(0);
    ASSERT_FALSE(refusedAtOnce.ok());
    EXPECT_EQ(refusedAtOnce.error().code, EADDRINUSE);
    EXPECT_EQ(refused->localPort(), 0);
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_EQ(recorder->count("disconnect"), 0);
}

TEST_F(AsyncTcpSocketTest, WritesPastTheSendBoundCloseWithAnErrorThatNamesIt) {
    peer.setReading(false);
    auto socket = connected();
    const std::vector<std::uint8_t> block(4 * 1024 * 1024, 'x');
    // 20 × 4 MiB = 80 MiB is more than the 64 MiB bound the error names, so the socket closes
    // before all writes are reported.
    for (long tag = 0; tag < 20; ++tag) socket->write(block, tag);  // 80 MiB; the peer reads none of it
    ASSERT_TRUE(recorder->waitForCount("disconnect", 1));
    const auto error = recorder->reportsOf("disconnect")[0].error;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, AsyncTcpSocketError::domain);
    EXPECT_EQ(error->code, AsyncTcpSocketError::SendQueueFull);
    EXPECT_NE(error->description.find("64 MiB"), std::string::npos) << error->description;
    // Fewer than 20 write reports shows that the writes past the bound were never sent.
    EXPECT_LT(recorder->count("write"), 20);
}

TEST_F(AsyncTcpSocketTest, ASocketReleasedWhileItsEndDrainsThePeerStillDeliversEverything) {
    peer.setReading(false);
    auto socket = connected();
    const std::string big = pattern(3 * 1024 * 1024, 7);
    socket->write(bytes(big), 0);
    socket->disconnectAfterWriting();
    // The peer keeps talking; the owner lets go once the close is reported, as the module does. The report
    // follows the peer's acknowledgement of the last byte, so the peer may see the end before it comes.
    bool released = false;
    // At most 500 turns of 10 ms, about 5 s. The loop ends once the socket has been released and
    // the peer has seen its end. The peer sends "tick" on each turn until then, and starts reading
    // on turn 5.
    for (int i = 0; i < 500 && !(released && !peer.ending(0).empty()); ++i) {
        if (peer.ending(0).empty()) peer.send(0, "tick");
        Queue::runMainFor(10ms);
        if (i == 5) peer.startReading(0);
        // The release happens on the first turn that sees the disconnect report, as an owner
        // would.
        if (!released && recorder->count("disconnect") == 1) {
            socket.reset();
            released = true;
        }
    }
    EXPECT_TRUE(released);
    ASSERT_TRUE(peer.waitForEnd(0));
    EXPECT_EQ(peer.ending(0), "eof") << "a released drain must not reset the connection";
    // The size is checked on its own before the content so that a failure shows whether bytes were
    // lost.
    EXPECT_EQ(peer.received(0).size(), big.size());
    EXPECT_TRUE(peer.received(0) == big);
}

}  // namespace

namespace {

// Turns reading on again from inside every read report, as an owner might, and notes where each report
// runs: its thread, how deep it is nested and how deep the stack is.
class PacedReader : public SocketRecorder {
public:
    // The address of a local variable stands for the stack depth of this report. lowest and
    // highest keep the range seen over all reports.
    void socketDidRead(const std::shared_ptr<AsyncTcpSocket>& socket, std::vector<std::uint8_t> data) override {
        const char mark = 0;
        const auto here = reinterpret_cast<std::uintptr_t>(&mark);
        lowest = std::min(lowest.load(), here);
        highest = std::max(highest.load(), here);
        // depth is above 1 only if a report starts inside another one, which marks the run as
        // nested.
        if (++depth > 1) nested = true;
        if (!Queue::isMainThread()) offMain = true;
        bytes += data.size();
        // Reading is turned on twice from inside the report, so a second call while it is already
        // on is exercised too.
        socket->setReading(true);
        socket->setReading(true);
        --depth;
    }

    // The fields are atomic because the test reads them from its own code while reports may run
    // elsewhere. offMain records whether that ever happened.
    std::atomic<std::uintptr_t> lowest{UINTPTR_MAX};
    std::atomic<std::uintptr_t> highest{0};
    std::atomic<int> depth{0};
    std::atomic<bool> nested{false};
    std::atomic<bool> offMain{false};
    std::atomic<std::size_t> bytes{0};
};

}  // namespace

// A peer that keeps data coming must neither nest read reports nor deepen the stack; the socket reports on
// the main thread, without another hop.
TEST_F(AsyncTcpSocketTest, ReadsFollowTheReportOfTheBlockBeforeWithoutGrowingTheStack) {
    LoopbackPeer server;
    auto reader = std::make_shared<PacedReader>();
    auto socket = readingFrom(server, reader);
    constexpr std::size_t kTotal = 16 * 1024 * 1024;
    // 16 sends of 1 MiB each keep data flowing faster than one report at a time can take it.
    for (int i = 0; i < 16; ++i) server.send(0, pattern(kTotal / 16, static_cast<unsigned>(i)));
    ASSERT_TRUE(Queue::runMainUntil([&] { return reader->bytes.load() >= kTotal; }, 30s));
    EXPECT_FALSE(reader->nested.load());
    // One thread, so the spread of the reports' frames is how much the stack grew.
    EXPECT_FALSE(reader->offMain.load());
    // The spread of frame addresses over all reports must stay below 32 KiB. Had each read been
    // reported from inside the previous report, the spread would keep growing with the number of
    // blocks.
    EXPECT_LT(reader->highest.load() - reader->lowest.load(), 32u * 1024u);
    socket->disconnect();
}

namespace {

// Writes every block it reads back on the socket that read it, from inside the read report, until it has
// read `limit` blocks: two of them play ping-pong with one block.
class Echoer : public SocketRecorder {
public:
    // reads doubles as the tag of the echo write. Read number limit and later ones are reported
    // but not echoed.
    void socketDidRead(const std::shared_ptr<AsyncTcpSocket>& socket, std::vector<std::uint8_t> data) override {
        if (++reads < limit) socket->write(data, reads);
        SocketRecorder::socketDidRead(socket, std::move(data));
    }

    // Plain ints are enough here because the shown reports and the wait in the test both run on
    // the main loop.
    int reads = 0;
    int limit = 0;
};

}  // namespace

// The echo path (a block read, its report, the write made from inside it, the send, the write's report)
// costs the socket layer at most one post per block, however many blocks go round.
TEST_F(AsyncTcpSocketTest, AnEchoedBlockCostsAtMostOnePostToTheLoop) {
    auto echoer = std::make_shared<Echoer>();
    echoer->limit = 2000;
    // Listener, accepted socket and client all report to the one echoer, so each side echoes what
    // it reads back to the other.
    auto listener = AsyncTcpSocket::create(echoer);
    ASSERT_TRUE(listener->accept("127.0.0.1", 0).ok());
    auto client = AsyncTcpSocket::create(echoer);
    ASSERT_TRUE(client->connect("127.0.0.1", listener->localPort(), std::nullopt).ok());
    ASSERT_TRUE(echoer->waitForCount("accept", 1));
    ASSERT_TRUE(echoer->waitForCount("connect", 1));
    const auto server = echoer->acceptedSockets().at(0);
    server->setReading(true);
    client->setReading(true);
    EXPECT_TRUE(Queue::runMainUntilIdle());

    const std::string block = pattern(64, 1);
    client->write(bytes(block), 0);
    // The count is taken after the first write, so only the ping-pong itself is measured.
    const auto before = AsyncTcpSocket::postsForTesting();
    ASSERT_TRUE(Queue::runMainUntil([&] { return echoer->reads >= echoer->limit; }, 20s)) << echoer->reads;
    EXPECT_TRUE(Queue::runMainUntilIdle());
    const auto posts = AsyncTcpSocket::postsForTesting() - before;
    std::printf("%d blocks echoed, %llu posts\n", echoer->reads, static_cast<unsigned long long>(posts));
    EXPECT_LE(posts, static_cast<std::uint64_t>(echoer->reads));
    // Writes are the first client write plus one echo for each of reads 1 to 1999, which is 1 +
    // 1999 = 2000, equal to limit.
    EXPECT_EQ(echoer->count("write"), echoer->limit);
    // Every read must carry exactly the 64-byte block: the echo neither splits nor merges it.
    for (const auto& read : echoer->reportsOf("read")) EXPECT_EQ(read.data, block);
    client->disconnect();
    server->disconnect();
    listener->disconnect();
}

// A build with thread checks stops a call made off the socket's loop; `disconnect` and the release stay
// allowed from anywhere, and are posted to the loop. Only such a build has the test: elsewhere there is no
// check to show.
#ifdef QUENLET_THREAD_CHECKS
TEST(AsyncTcpSocketDeathTest, ACallOffTheLoopAborts) {
    // "threadsafe" makes gtest re-run the test binary for each death check instead of forking a
    // process that already has threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty delegate is enough here because the socket never connects and no report is
    // expected.
    auto socket = AsyncTcpSocket::create({});
    EXPECT_DEATH(std::thread([&] { socket->setReading(true); }).join(), "setReading called off the socket's loop");
    EXPECT_DEATH(std::thread([&] { (void)socket->localPort(); }).join(), "called off the socket's loop");
    // Disconnect and release are allowed from another thread. The short loop run that follows lets
    // the work they post to the loop run.
    std::thread([&] {
        socket->disconnect();
        socket.reset();
    }).join();
    Queue::runMainFor(20ms);
}
#endif
