/*
 * Tests TcpSocketClient's TLS client side against a LoopbackPeer TLS server whose certificates
 * come from TlsFixture. A connect with the useSSL option logs "---startTLS---" during the call and
 * reports "connect" before the server's handshake finishes, while writes made in between wait for
 * the secured connection. The tests check data in both directions and the server name sent,
 * rejection of untrusted certificates as a tlsDomain bad-certificate close, how the way a server
 * ends sets the close error, that end flushes writes before a close_notify, and that SSL_CERT_FILE
 * is reread for each new connection.
 */
#include "tcp/TcpSocketClient.h"

#include "LoopbackPeer.h"
#include "RecordingDelegate.h"
#include "TlsFixture.h"
#include "platform/foundation/Queue.h"
#include "platform/socket/AsyncTcpSocketError.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace quenlet;
using namespace quenlet::test;
using namespace std::chrono_literals;

namespace {

// Connect options asking for TLS, shared by every test here.
const Value kUseSSL{{"useSSL", "yes"}};

// TlsFixture supplies `identity()`, the certificate identities used below and `certificates`.
class TcpSocketClientTlsTest : public TlsFixture {
protected:
    LogCapture log;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(TcpSocketClientTlsTest, ATrustedServerConnectsFirstThenSecuresAndDataFlowsBothWays) {
    struct Case {
        std::string host;
        std::string sni;
    };
    // By address the client sends no server name, so the expected SNI is empty; by name it sends
    // "localhost".
    for (const auto& c : {Case{"127.0.0.1", ""}, Case{"localhost", "localhost"}}) {
        SCOPED_TRACE(c.host);
        // Cleared per case so the log count below is one for this connect alone.
        log.clear();
        LoopbackPeer server;
        auto recorder = std::make_shared<RecordingDelegate>();
        // `holdHandshake` keeps the server from answering the handshake until `releaseHandshake`
        // is called.
        const auto port = server.listenTls(identity(trusted), "127.0.0.1", /*holdHandshake=*/true);
        auto client = TcpSocketClient::socketClientWithId(12, recorder);
        Error error;
        ASSERT_TRUE(client->connect(c.host, port, kUseSSL, &error)) << error.description;
        // The startTLS line is logged during connect, before the call returns.
        EXPECT_EQ(log.count("---startTLS---"), 1);
        int called = 0;
        // Written before the handshake; the server sees "early" only once the handshake has been
        // released and completed.
        client->writeData(bytes("early"), Callback([&](Value) { ++called; }));

        // The script hears "connect" while the server has not even started its handshake.
        ASSERT_TRUE(recorder->waitForCount("connect", 1));
        EXPECT_FALSE(server.handshakeDone(0));
        server.releaseHandshake();

        ASSERT_TRUE(server.waitForBytes(0, 5));
        EXPECT_EQ(server.received(0), "early");
        // The server name the client sent in its handshake.
        EXPECT_EQ(server.serverName(0), c.sni);
        ASSERT_TRUE(recorder->waitFor([&] { return called == 1; }));
        server.send(0, "from the server");
        ASSERT_TRUE(recorder->waitFor([&] { return recorder->dataFor(12) == "from the server"; }));

        // Each block still arrives once, though a secured connection holds one more read.
        server.send(0, "again");
        // `dataFor` accumulates every block received under id 12, so the second block appends to
        // the first.
        ASSERT_TRUE(recorder->waitFor([&] { return recorder->dataFor(12) == "from the serveragain"; }));
        EXPECT_EQ(recorder->count("close"), 0);
        // The startTLS line is the only log output.
        EXPECT_EQ(log.texts(), std::vector<std::string>{"---startTLS---"});
    }
}

TEST_F(TcpSocketClientTlsTest, AnUntrustedServerIsRejectedWithAReadableTlsError) {
    struct Case {
        std::string name;
        const TestCertificates::Identity* id;
        std::string host;
        std::string reason;
    };
    // `reason` must appear in the close error's reason text, next to the host asked for.
    const Case cases[] = {
        {"self-signed", &selfSigned, "127.0.0.1", "self-signed certificate"},
        {"issued for another host", &otherHost, "127.0.0.1", "IP address mismatch"},
        {"issued for the address, asked by name", &addressOnly, "localhost", "hostname mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer server;
        auto recorder = std::make_shared<RecordingDelegate>();
        auto client = TcpSocketClient::socketClientWithId(4, recorder);
        // connect itself succeeds; the certificate is judged later, and the rejection arrives as a
        // close.
        ASSERT_TRUE(client->connect(c.host, server.listenTls(identity(*c.id)), kUseSSL, nullptr));
        int called = 0;
        // The write queued before verification is neither called back nor delivered.
        client->writeData(bytes("secret"), Callback([&](Value) { ++called; }));
        ASSERT_TRUE(recorder->waitForCount("close", 1));
        const auto close = recorder->eventsOf("close")[0];
        EXPECT_EQ(close.id, 4);
        ASSERT_TRUE(close.error.has_value());
        EXPECT_EQ(close.error->domain, AsyncTcpSocketError::tlsDomain);
        EXPECT_EQ(close.error->code, AsyncTcpSocketError::tlsBadCertificate);
        const auto text = close.error->reasonText();
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_NE(text.find(c.host), std::string::npos) << text;
        // "connect" was still reported once, before the rejection closed the client.
        EXPECT_EQ(recorder->count("connect"), 1);
        EXPECT_EQ(recorder->count("data"), 0);
        EXPECT_EQ(called, 0);
        ASSERT_TRUE(server.waitForEnd(0));
        // The server ends without a finished handshake and without receiving a byte.
        EXPECT_FALSE(server.handshakeDone(0));
        EXPECT_EQ(server.received(0), "");
    }
}

TEST_F(TcpSocketClientTlsTest, HowATlsPeerEndsDecidesTheCloseError) {
    struct Case {
        const char* name;
        // The LoopbackPeer method that ends connection 0: a close_notify, or dropping the
        // transport.
        void (LoopbackPeer::*end)(std::size_t);
        bool error;
    };
    for (const auto& c :
         {Case{"close_notify", &LoopbackPeer::close, false}, Case{"cut off", &LoopbackPeer::closeTransport, true}}) {
        SCOPED_TRACE(c.name);
        LoopbackPeer server;
        auto recorder = std::make_shared<RecordingDelegate>();
        auto client = TcpSocketClient::socketClientWithId(5, recorder);
        ASSERT_TRUE(client->connect("127.0.0.1", server.listenTls(identity(trusted)), kUseSSL, nullptr));
        ASSERT_TRUE(recorder->waitForCount("connect", 1));
        ASSERT_TRUE(server.waitForConnections(1));
        // The ending must come after the handshake, so the client is reading over a secured
        // connection.
        ASSERT_TRUE(Queue::runMainUntil([&] { return server.handshakeDone(0); }, 5s));
        (server.*c.end)(0);
        ASSERT_TRUE(recorder->waitForCount("close", 1));
        const auto close = recorder->eventsOf("close")[0];
        // A close_notify closes without error; a transport cut without one closes with a tlsDomain
        // error.
        EXPECT_EQ(close.error.has_value(), c.error);
        if (c.error) {
            EXPECT_EQ(close.error->domain, AsyncTcpSocketError::tlsDomain);
        }
    }
}

TEST_F(TcpSocketClientTlsTest, EndSendsThePendingWritesAndACloseNotify) {
    LoopbackPeer server;
    auto client = TcpSocketClient::socketClientWithId(6, delegate);
    ASSERT_TRUE(client->connect("127.0.0.1", server.listenTls(identity(trusted)), kUseSSL, nullptr));
    // One mebibyte, so the data is still being written when end is called.
    const std::string big(1024 * 1024, 'k');
    int called = 0;
    client->writeData(bytes(big), Callback([&](Value) { ++called; }));
    client->end();
    ASSERT_TRUE(delegate->waitForCount("close", 1));
    EXPECT_FALSE(delegate->eventsOf("close")[0].error.has_value());
    // The write's callback runs once, before the close is reported without error.
    EXPECT_EQ(called, 1);
    ASSERT_TRUE(server.waitForEnd(0));
    // Compared with `==` so a failure prints only the received size, not a mebibyte of text.
    EXPECT_TRUE(server.received(0) == big) << server.received(0).size() << " bytes";
    EXPECT_EQ(server.ending(0), "eof");  // a close_notify, not a cut-off stream
}

TEST_F(TcpSocketClientTlsTest, TheTrustStoreIsReadAfreshForEachConnection) {
    LoopbackPeer server;
    const auto port = server.listenTls(identity(trusted));
    auto first = TcpSocketClient::socketClientWithId(1, delegate);
    ASSERT_TRUE(first->connect("127.0.0.1", port, kUseSSL, nullptr));
    // Waiting for this byte at the server shows the first connection's handshake was accepted.
    first->writeData(bytes("1"), Callback());
    ASSERT_TRUE(server.waitForBytes(0, 1));

    const auto empty = certificates->folder() / "empty.pem";
    // Writes an empty certificate file, so a trust store read from it trusts nothing.
    std::ofstream(empty).close();
    ::setenv("SSL_CERT_FILE", empty.c_str(), 1);
    auto second = TcpSocketClient::socketClientWithId(2, delegate);
    // connect succeeds; the second connection is refused only when its certificate is checked.
    ASSERT_TRUE(second->connect("127.0.0.1", port, kUseSSL, nullptr));
    ASSERT_TRUE(delegate->waitForCount("close", 1));
    ::setenv("SSL_CERT_FILE", certificates->caFile().c_str(), 1);
    const auto close = delegate->eventsOf("close")[0];
    EXPECT_EQ(close.id, 2);
    ASSERT_TRUE(close.error.has_value());
    EXPECT_EQ(close.error->code, AsyncTcpSocketError::tlsBadCertificate);
}

}  // namespace
