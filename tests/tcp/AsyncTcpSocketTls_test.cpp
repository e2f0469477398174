/*
 * Tests TLS on AsyncTcpSocket against a loopback peer. It checks that a handshake with manual
 * trust pauses until the recorder answers, that yes, no, a dropped question or the socket's own
 * evaluation decides the outcome, and that disconnectAfterWriting waits for the peer to take every
 * byte, across a handshake too. Each test connects, calls startTLS, queues writes, and waits on
 * counts of named reports in a SocketRecorder while the main queue runs. The fixture's peer and
 * recorder serve single-connection tests. Looped cases make their own, so report counts and
 * connection index 0 start fresh.
 */
#include "platform/socket/AsyncTcpSocket.h"

#include "LoopbackPeer.h"
#include "ShortNoProgressLimit.h"
#include "SocketRecorder.h"
#include "TlsFixture.h"
#include "platform/foundation/Queue.h"
#include "platform/socket/AsyncTcpSocketError.h"

#include <gtest/gtest.h>

#include <optional>

using namespace quenlet;
using namespace quenlet::test;
using namespace std::chrono_literals;

namespace {

class AsyncTcpSocketTlsTest : public TlsFixture {
protected:
    // A socket connecting over TLS to a peer serving `id`, with one read and one write queued behind the
    // TLS request.
    std::shared_ptr<AsyncTcpSocket> securing(const TestCertificates::Identity& id, bool manual,
                                             const std::string& host = "127.0.0.1") {
        // The connect result is checked without stopping the test. The read and the 4-byte write
        // with tag 1 are requested only after startTLS, so neither may reach the peer before the
        // handshake.
        const auto port = peer.listenTls(identity(id));
        auto socket = AsyncTcpSocket::create(recorder);
        const Status started = socket->connect(host, port, std::nullopt);
        EXPECT_TRUE(started.ok()) << started.toString();
        socket->startTLS(TlsSettings{manual});
        socket->setReading(true);
        socket->write(bytes("held"), 1);
        return socket;
    }

    LoopbackPeer peer;
    std::shared_ptr<SocketRecorder> recorder = std::make_shared<SocketRecorder>();
};

TEST_F(AsyncTcpSocketTlsTest, ManualTrustPausesTheHandshakeAndNoDataMovesUntilTheAnswer) {
    // Manual trust is asked for, so the handshake must stop at the trust question.
    auto socket = securing(trusted, true);
    ASSERT_TRUE(recorder->waitForCount("trust", 1));
    const auto trust = recorder->trust();
    ASSERT_TRUE(trust.has_value());
    EXPECT_EQ(trust->hostName(), "127.0.0.1");
    // A chain of two shows the leaf and the CA arrived.
    EXPECT_EQ(trust->chain().size(), 2u);  // the server sends its leaf and the CA
    EXPECT_TRUE(trust->evaluate());
    EXPECT_EQ(trust->failureReason(), "");
    EXPECT_EQ(recorder->count("connect"), 1);

    // Running the main queue until it is idle lets all pending work run first, so the checks below
    // show the handshake staying paused without an answer.
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_FALSE(peer.handshakeDone(0));
    EXPECT_EQ(peer.received(0), "");
    EXPECT_EQ(recorder->count("secure"), 0);
    EXPECT_EQ(recorder->count("write"), 0);

    // Only after yes do the secure report, the delivery of "held" and the write report follow; a
    // reply from the peer then reaches the queued read.
    recorder->answerTrust(true);
    ASSERT_TRUE(recorder->waitForCount("secure", 1));
    ASSERT_TRUE(peer.waitForBytes(0, 4));
    EXPECT_EQ(peer.received(0), "held");
    ASSERT_TRUE(recorder->waitForCount("write", 1));
    peer.send(0, "back");
    ASSERT_TRUE(recorder->waitForCount("read", 1));
    EXPECT_EQ(recorder->readData(), "back");

    const auto reports = recorder->reports();
    // The first three reports must come in this order: connected, asked about trust, then secured.
    EXPECT_EQ(reports[0].kind, "connect");
    EXPECT_EQ(reports[1].kind, "trust");
    EXPECT_EQ(reports[2].kind, "secure");
}

TEST_F(AsyncTcpSocketTlsTest, TheReceiversAnswerDecides) {
    struct Case {
        std::string name;
        const TestCertificates::Identity* id;
        std::function<void(SocketRecorder&)> answer;
        bool secured;
        std::string reason;
    };
    // Dropping the question counts as no. A no to a self-signed server carries the socket's own
    // reason, while a no to a trusted one carries the application's. A yes overrides the socket's
    // doubt about a self-signed certificate.
    const Case cases[] = {
        {"yes to a trusted server", &trusted, [](SocketRecorder& r) { r.answerTrust(true); }, true, ""},
        {"no to a trusted server", &trusted, [](SocketRecorder& r) { r.answerTrust(false); }, false,
         "rejected by the application"},
        {"question dropped", &trusted, [](SocketRecorder& r) { r.dropTrust(); }, false, "rejected by the application"},
        {"no to a self-signed server", &selfSigned, [](SocketRecorder& r) { r.answerTrust(false); }, false,
         "self-signed"},
        {"yes to a self-signed server", &selfSigned, [](SocketRecorder& r) { r.answerTrust(true); }, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer server;
        auto recorder = std::make_shared<SocketRecorder>();
        auto socket = AsyncTcpSocket::create(recorder);
        // Each case has its own server and recorder, so the first connection is index 0 and every
        // count starts at zero.
        ASSERT_TRUE(socket->connect("127.0.0.1", server.listenTls(identity(*c.id)), std::nullopt).ok());
        socket->startTLS(TlsSettings{true});
        socket->write(bytes("secret"), 1);
        ASSERT_TRUE(recorder->waitForCount("trust", 1));
        c.answer(*recorder);
        // A secured case ends in the write report, a refused one in disconnect.
        ASSERT_TRUE(recorder->waitForCount(c.secured ? "write" : "disconnect", 1));
        if (c.secured) {
            ASSERT_TRUE(server.waitForBytes(0, 6));
            EXPECT_EQ(server.received(0), "secret");
            continue;
        }
        const auto error = recorder->reportsOf("disconnect")[0].error;
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain, AsyncTcpSocketError::tlsDomain);
        EXPECT_EQ(error->code, AsyncTcpSocketError::tlsBadCertificate);
        // The error's description must name both the reason and the host.
        EXPECT_NE(error->description.find(c.reason), std::string::npos) << error->description;
        EXPECT_NE(error->description.find("127.0.0.1"), std::string::npos) << error->description;
        EXPECT_EQ(recorder->count("secure"), 0);
        // Nothing of the 6-byte write may reach the server on a refusal.
        EXPECT_EQ(server.received(0), "");
    }
}

TEST_F(AsyncTcpSocketTlsTest, WithoutManualTrustTheSocketsOwnEvaluationDecides) {
    struct Case {
        const TestCertificates::Identity* id;
        bool secured;
    };
    // With automatic trust, only the CA-signed certificate for this host passes; the self-signed
    // one and the one for another host both end in a bad-certificate disconnect.
    for (const auto& c : {Case{&trusted, true}, Case{&selfSigned, false}, Case{&otherHost, false}}) {
        SCOPED_TRACE(c.id->certificateChain.filename().string());
        LoopbackPeer server;
        auto recorder = std::make_shared<SocketRecorder>();
        auto socket = AsyncTcpSocket::create(recorder);
        ASSERT_TRUE(socket->connect("127.0.0.1", server.listenTls(identity(*c.id)), std::nullopt).ok());
        socket->startTLS(TlsSettings{false});
        ASSERT_TRUE(recorder->waitForCount(c.secured ? "secure" : "disconnect", 1));
        // The recorder is never asked about trust in this mode.
        EXPECT_EQ(recorder->count("trust"), 0);
        if (!c.secured) {
            EXPECT_EQ(recorder->reportsOf("disconnect")[0].error->code, AsyncTcpSocketError::tlsBadCertificate);
        }
    }
}

// `end` over TLS sends close_notify and then waits, as over plain TCP, for the peer to take every byte:
// one that reads late gets everything and a clean end; one that never reads ends it with an error.
TEST_F(AsyncTcpSocketTlsTest, CloseAfterWritingWaitsUntilThePeerHasEveryByte) {
    struct Case {
        const char* name;
        bool peerReads;
    };
    for (const auto c : {Case{"the peer reads late", true}, Case{"the peer never reads", false}}) {
        SCOPED_TRACE(c.name);
        std::optional<ShortNoProgressLimit> limit;
        // The 300 ms limit is installed only for the case that must end in error; the late-reading
        // case keeps the default.
        if (!c.peerReads) limit.emplace(300ms);
        LoopbackPeer server;
        // The peer reads nothing until startReading, so the written bytes back up behind it.
        server.setReading(false);
        auto recorder = std::make_shared<SocketRecorder>();
        auto socket = AsyncTcpSocket::create(recorder);
        ASSERT_TRUE(socket->connect("127.0.0.1", server.listenTls(identity(trusted)), std::nullopt).ok());
        socket->startTLS(TlsSettings{false});
        // 512 * 1024 = 524288 bytes. The test requires that no disconnect happen during the 200 ms
        // pause while the peer is not reading.
        const std::string sent(512 * 1024, 's');
        socket->write(bytes(sent), 1);
        socket->disconnectAfterWriting();
        // The write is reported before the peer has read anything, so this report alone does not
        // show delivery.
        ASSERT_TRUE(recorder->waitForCount("write", 1));
        if (c.peerReads) {
            Queue::runMainFor(200ms);
            EXPECT_EQ(recorder->count("disconnect"), 0);
            server.startReading(0);
            ASSERT_TRUE(server.waitForEnd(0));
            // A clean end reaches the peer as end of file, after all 524288 bytes.
            EXPECT_EQ(server.ending(0), "eof");
            EXPECT_TRUE(server.received(0) == sent) << server.received(0).size() << " bytes";
        }
        ASSERT_TRUE(recorder->waitForCount("disconnect", 1));
        const auto error = recorder->reportsOf("disconnect")[0].error;
        // An error is present exactly in the case where the peer never reads.
        EXPECT_EQ(error.has_value(), !c.peerReads);
        if (error) {
            EXPECT_EQ(error->code, AsyncTcpSocketError::EndNotDelivered);
        }
    }
}

// The wait of `end` also covers a TLS handshake ahead of the writes: a peer that takes the connection and
// never answers the client hello ends it with an error, while a handshake that waits on this side, for the
// receiver's trust answer, is given the time it takes.
TEST_F(AsyncTcpSocketTlsTest, CloseAfterWritingGivesUpOnAHandshakeOnlyWhenThePeerDoesNotMoveIt) {
    {
        SCOPED_TRACE("the peer never answers the client hello");
        const ShortNoProgressLimit limit(300ms);
        LoopbackPeer silent;
        // The fixture's recorder is used here; the second block makes its own so its counts start
        // fresh.
        auto socket = AsyncTcpSocket::create(recorder);
        // A plain listener, not a TLS one, accepts the connection but never answers the client
        // hello.
        ASSERT_TRUE(socket->connect("127.0.0.1", silent.listen(), std::nullopt).ok());
        socket->startTLS(TlsSettings{true});
        socket->write(bytes("never sent"), 1);
        socket->disconnectAfterWriting();
        ASSERT_TRUE(recorder->waitForCount("disconnect", 1));
        const auto error = recorder->reportsOf("disconnect")[0].error;
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, AsyncTcpSocketError::EndNotDelivered);
        // The client hello went out; the bytes written never did.
        EXPECT_NE(error->description.find("stopped taking data after end: 10 bytes"), std::string::npos)
            << error->description;
        // Neither a write nor a secure report may appear, and the silent peer must see its
        // connection end.
        EXPECT_EQ(recorder->count("write"), 0);
        EXPECT_EQ(recorder->count("secure"), 0);
        EXPECT_TRUE(silent.waitForEnd(0));
    }
    {
        SCOPED_TRACE("the trust answer comes after the limit");
        // Long enough for the peer's own part of the handshake on a busy machine.
        const ShortNoProgressLimit limit(1s);
        auto answering = std::make_shared<SocketRecorder>();
        auto socket = AsyncTcpSocket::create(answering);
        ASSERT_TRUE(socket->connect("127.0.0.1", peer.listenTls(identity(trusted)), std::nullopt).ok());
        socket->startTLS(TlsSettings{true});
        socket->write(bytes("late but whole"), 1);
        socket->disconnectAfterWriting();
        ASSERT_TRUE(answering->waitForCount("trust", 1));
        // Waiting 1.5 s, past the 1 s limit, shows that a handshake paused on this side's trust
        // question is not given up on.
        Queue::runMainFor(1500ms);
        EXPECT_EQ(answering->count("disconnect"), 0);
        answering->answerTrust(true);
        // After yes, the end is clean, with one write report and all 14 bytes of "late but whole"
        // at the peer.
        ASSERT_TRUE(answering->waitForCount("disconnect", 1));
        EXPECT_FALSE(answering->reportsOf("disconnect")[0].error.has_value());
        EXPECT_EQ(answering->count("write"), 1);
        ASSERT_TRUE(peer.waitForBytes(0, 14));
        EXPECT_EQ(peer.received(0), "late but whole");
    }
}

}  // namespace
