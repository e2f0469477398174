/*
 * Tests the TcpSockets module without live peers: how identifiers print, how calls on unknown
 * identifiers are reported, the counter for accepted identifiers, how table entries are replaced,
 * and how bad write text is handled. ModuleFixture records every event the module emits, in order,
 * and the tests check those names and bodies. Several tests call the module's callbacks
 * (onConnection, onClose, onError) directly with clients made by socketClientWithId instead of
 * real sockets. Tests that open a listener run the main queue until it is idle or until a
 * condition holds, so the module's asynchronous work has finished before they check anything.
 */
#include "tcp/TcpSockets.h"

#include "platform/foundation/Queue.h"
#include "support/LogCapture.h"
#include "tcp/TcpSocketClient.h"

#include <gtest/gtest.h>

#include <limits>

using namespace quenlet;
using namespace quenlet::test;
using namespace std::chrono_literals;

namespace {

// A module whose events are recorded, as the script would receive them.
struct ModuleFixture {
    std::shared_ptr<TcpSockets> module = std::make_shared<TcpSockets>();
    std::vector<std::pair<std::string, Value>> sent;

    ModuleFixture() {
        // Events are appended in the order they are emitted; names() and the index checks in later
        // tests depend on that order.
        module->setEventSink([this](const std::string& name, Value body) { sent.emplace_back(name, std::move(body)); });
        module->addListener("error");
    }
    ~ModuleFixture() { module->invalidate(); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, body] : sent) out.push_back(name);
        return out;
    }
};

}  // namespace

// Whole values print with no decimal point (7 gives "7", -3 gives "-3"), and fractions print in
// short form (0.1 gives "0.1", not a long expansion).
TEST(TcpSockets, IdentifiersReadAsTheScriptPrintsThem) {
    const struct {
        double id;
        const char* text;
    } cases[] = {{7, "7"},    {0, "0"}, {-3, "-3"}, {2.5, "2.5"}, {5000, "5000"}, {2147483647, "2147483647"},
                 {0.1, "0.1"}};
    for (const auto& c : cases) EXPECT_EQ(TcpSocketClient::identifierText(c.id), c.text);
}

TEST(TcpSockets, UnknownIdentifiersGiveExactlyOneErrorEach) {
    ModuleFixture f;
    bool called = false;
    f.module->write(7.0, std::string("aGk="), Callback([&](Value) { called = true; }));
    f.module->end(7.0);
    f.module->destroy(7.0);
    // Each of the three calls on the unknown identifier 7 emits exactly one error, and the write's
    // callback never runs.
    ASSERT_EQ(f.sent.size(), 3u);
    for (const auto& [name, body] : f.sent) {
        EXPECT_EQ(name, "error");
        EXPECT_EQ(body, (Value{{"id", 7}, {"error", "no client found with id 7"}}));
        // The identifier must stay an integer in the body, so it dumps as "7" and not "7.0".
        EXPECT_EQ(body["id"].dump(), "7") << "a whole identifier stays a whole number";
    }
    EXPECT_FALSE(called);
}

// What an "error" listener that closes the identifier it is told about meets once the socket is gone.
TEST(TcpSockets, EndAndDestroyReportAMissingClientOnceUntilTheIdentifierIsUsedAgain) {
    ModuleFixture f;
    LogCapture log;
    const auto errorsFor = [&](double id) {
        int count = 0;
        for (const auto& [name, body] : f.sent) count += name == "error" && body["id"] == id;
        return count;
    };
    // Each of the two reports once: a listener that answers with both gets two errors, not an endless run.
    for (int i = 0; i < 3; ++i) {
        f.module->destroy(7.0);
        f.module->end(7.0);
    }
    f.module->end(8.0);  // another identifier is reported on its own
    EXPECT_EQ(errorsFor(7), 2);
    EXPECT_EQ(errorsFor(8), 1);
    EXPECT_EQ(log.count("no client found with id 7 (reported already; not sent again)"), 4);

    // A write is always answered, and does not use up the one report.
    f.module->write(9.0, std::string("aGk="), Callback());
    f.module->write(9.0, std::string("aGk="), Callback());
    f.module->destroy(9.0);
    f.module->destroy(9.0);
    f.module->write(9.0, std::string("aGk="), Callback());
    EXPECT_EQ(errorsFor(9), 4);

    // Used again, by a listen and by an accepted connection: the next miss is reported once more.
    f.module->listen(7.0, std::string("127.0.0.1"), 0);
    f.module->destroy(7.0);
    ASSERT_TRUE(Queue::runMainUntil([&] { return f.module->clientCountForTesting() == 0; }, 5s));
    // Identifier 8 was reported at the earlier end; an accepted connection under 8 followed by its
    // close makes 8 reportable once more.
    f.module->onConnection(TcpSocketClient::socketClientWithId(8, f.module), 1);
    f.module->onClose(8, std::nullopt);
    f.sent.clear();
    for (const double id : {7.0, 8.0}) {
        f.module->destroy(id);
        f.module->end(id);
        f.module->destroy(id);
        f.module->end(id);
    }
    EXPECT_EQ(errorsFor(7), 2);
    EXPECT_EQ(errorsFor(8), 2);
}

TEST(TcpSockets, AnAbsentIdentifierOnlyWarns) {
    ModuleFixture f;
    LogCapture log;
    // None of the five calls emits an event. Only connect and listen log the createSocket warning,
    // so it appears twice.
    f.module->connect(std::nullopt, std::string("127.0.0.1"), 1, std::nullopt);
    f.module->listen(std::nullopt, std::string("127.0.0.1"), 0);
    f.module->write(std::nullopt, std::string("aGk="), Callback());
    f.module->end(std::nullopt);
    f.module->destroy(std::nullopt);
    EXPECT_TRUE(f.sent.empty());
    EXPECT_EQ(log.count("TcpSockets.createSocket called with nil id parameter."), 2);
    EXPECT_EQ(f.module->clientCountForTesting(), 0u);
}

TEST(TcpSockets, ACloseForAnUnknownIdentifierStillSendsItsReasonAndTheClose) {
    ModuleFixture f;
    LogCapture log;
    // A close for an identifier not in the table sends the missing-client error, then the close's
    // own error if there is one, then the close itself. So 42 yields three events and 43 yields
    // two.
    f.module->onClose(42, Error{"SocketErrorDomain", 61, "Connection refused", std::nullopt});
    f.module->onClose(43, std::nullopt);
    ASSERT_EQ(f.names(), (std::vector<std::string>{"error", "error", "close", "error", "close"}));
    EXPECT_EQ(f.sent[0].second["error"], "no client found with id 42");
    EXPECT_EQ(f.sent[1].second, (Value{{"id", 42}, {"error", "Connection refused"}}));
    EXPECT_EQ(f.sent[2].second, (Value{{"id", 42}, {"hadError", true}}));
    // hadError must be a JSON boolean, not 1 or 0.
    EXPECT_TRUE(f.sent[2].second["hadError"].is_boolean());
    EXPECT_EQ(f.sent[4].second, (Value{{"id", 43}, {"hadError", false}}));
    EXPECT_EQ(log.count("onClose: unrecognized client id 42"), 1);
}

TEST(TcpSockets, ErrorTextIsTheFailureReasonElseTheDescription) {
    ModuleFixture f;
    auto client = TcpSocketClient::socketClientWithId(3, f.module);
    const struct {
        Error error;
        const char* text;
    } cases[] = {
        {Error{"d", 1, "description", std::string("reason")}, "reason"},
        {Error{"d", 1, "description", std::string("")}, ""},
        {Error{"d", 1, "description", std::nullopt}, "description"},
        {TcpSocketClient::badInvocationError("this client's socket is already connected"),
         "this client's socket is already connected"},
    };
    // The sent text is failureReason whenever it is present, even when empty; description is used
    // only when failureReason is absent.
    for (const auto& c : cases) {
        f.sent.clear();
        f.module->onError(client, c.error);
        ASSERT_EQ(f.sent.size(), 1u);
        EXPECT_EQ(f.sent[0].second, (Value{{"id", 3}, {"error", c.text}}));
    }
}

TEST(TcpSockets, AcceptedIdentifiersCountFrom5000AndNeverReuseOneInTheTable) {
    ModuleFixture f;
    EXPECT_EQ(f.module->getNextId(), 5000);
    EXPECT_EQ(f.module->getNextId(), 5001);

    // Near the largest 32-bit identifier: the last one is handed out, then the count starts again at 5000,
    // skipping identifiers still held.
    f.module->setCounterForTesting(std::numeric_limits<std::int32_t>::max() - 5000 - 1);
    // The counter is set to 2147483647 - 5001, and the identifier handed out is 5000 plus the
    // counter, giving 2147483646. The next call gives 2147483647, the largest value.
    EXPECT_EQ(f.module->getNextId(), 2147483646.0);
    EXPECT_EQ(f.module->getNextId(), 2147483647.0);
    f.module->onConnection(TcpSocketClient::socketClientWithId(5000, f.module), 1);
    f.module->onConnection(TcpSocketClient::socketClientWithId(5001, f.module), 1);
    // After the largest value the count starts again at 5000. It skips 5000 and 5001 because those
    // are now in the table, so 5002 comes next.
    EXPECT_EQ(f.module->getNextId(), 5002);
    EXPECT_EQ(f.module->getNextId(), 5003);
}

TEST(TcpSockets, AnAcceptedConnectionReplacesAnEntryUnderItsIdentifier) {
    ModuleFixture f;
    f.module->addListener("connection");
    auto first = TcpSocketClient::socketClientWithId(5000, f.module);
    auto second = TcpSocketClient::socketClientWithId(5000, f.module);
    std::weak_ptr<TcpSocketClient> weakFirst = first;
    f.module->onConnection(first, 1);
    first.reset();
    f.module->onConnection(second, 1);
    // Once the test drops its own reference, the expired weak pointer shows that the replacement
    // released the first client.
    EXPECT_TRUE(weakFirst.expired()) << "the table let go of the replaced client";
    EXPECT_EQ(f.module->clientCountForTesting(), 1u);
    f.module->onClose(5000, std::nullopt);
    EXPECT_EQ(f.module->clientCountForTesting(), 0u);
}

TEST(TcpSockets, AWriteOfTextThatDoesNotDecodeOrIsEmptyWritesNothingAndIsLogged) {
    ModuleFixture f;
    LogCapture log;
    f.module->listen(9.0, std::string("127.0.0.1"), 0);
    ASSERT_EQ(f.module->clientCountForTesting(), 1u);
    bool called = false;
    // Text with a newline, a space or characters outside Base64, and also the empty string, all
    // count as invalid Base64: four logs.
    for (const char* text : {"aGk=\n", "a Gk=", "not base64!", ""})
        f.module->write(9.0, std::string(text), Callback([&](Value) { called = true; }));
    // An absent text is logged as empty text and not as invalid Base64.
    f.module->write(9.0, std::nullopt, Callback([&](Value) { called = true; }));
    EXPECT_EQ(log.count("write for id 9 carries no valid Base64 text; nothing is written"), 4);
    EXPECT_EQ(log.count("write for id 9 carries empty text; nothing is written"), 1);
    EXPECT_TRUE(Queue::runMainUntilIdle());
    EXPECT_FALSE(called);
}
