#include "tcp/TcpSockets.h"

#include "LoopbackPeer.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Queue.h"
#include "support/LogCapture.h"
#include "tcp/TcpSocketClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <map>

using namespace quenlet;
using namespace quenlet::test;
using namespace std::chrono_literals;

namespace {

// The module as the script drives it: it owns its clients and their sockets, and real peers sit on the
// other side. Events are recorded as the script would receive them.
class TcpSocketsWithPeers : public ::testing::Test {
protected:
    TcpSocketsWithPeers() {
        module->setEventSink([this](const std::string& name, Value body) { sent.emplace_back(name, std::move(body)); });
        for (const char* name : {"connect", "connection", "data", "close", "error"}) module->addListener(name);
    }
    ~TcpSocketsWithPeers() override { module->invalidate(); }

    std::vector<Value> bodiesOf(const std::string& name) const {
        std::vector<Value> out;
        for (const auto& [event, body] : sent)
            if (event == name) out.push_back(body);
        return out;
    }
    bool sawFor(const std::string& name, double id) const {
        for (const auto& body : bodiesOf(name))
            if (body["id"] == id) return true;
        return false;
    }
    // Connects `id` to the peer and waits for its "connect".
    void connectToPeer(double id) {
        if (port == 0) port = peer.listen();
        module->connect(id, std::string("127.0.0.1"), port, std::nullopt);
        ASSERT_TRUE(Queue::runMainUntil([&] { return sawFor("connect", id); }, 10s)) << id;
        ASSERT_TRUE(peer.waitForConnections(++connections));
    }

    std::shared_ptr<TcpSockets> module = std::make_shared<TcpSockets>();
    std::vector<std::pair<std::string, Value>> sent;
    LogCapture log;
    LoopbackPeer peer;
    std::uint16_t port = 0;
    std::size_t connections = 0;
};

TEST_F(TcpSocketsWithPeers, EndDeliversEverythingAfterTheModuleDropsTheClient) {
    peer.setReading(false);
    connectToPeer(1);
    std::string big(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + 7) & 0xff);
    int written = 0;
    module->write(1.0, Base64::encode({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()}),
                  Callback([&](Value) { ++written; }));
    module->end(1.0);

    // The peer keeps talking while the module ends; it reads only once the module has let the client go.
    bool reading = false;
    for (int i = 0; i < 500 && peer.ending(0).empty(); ++i) {
        peer.send(0, "tick");
        Queue::runMainFor(10ms);
        if (!reading && (sawFor("close", 1) || i == 300)) {
            peer.startReading(0);
            reading = true;
        }
    }
    ASSERT_TRUE(peer.waitForEnd(0));
    EXPECT_EQ(peer.ending(0), "eof") << "no reset";
    EXPECT_EQ(peer.received(0).size(), big.size());
    EXPECT_TRUE(peer.received(0) == big);
    EXPECT_EQ(written, 1);
    // The close is reported once the peer's kernel has acknowledged every byte, which may follow its read.
    ASSERT_TRUE(Queue::runMainUntil([&] { return sawFor("close", 1); }, 10s));
    EXPECT_TRUE(Queue::runMainUntilIdle());
    ASSERT_EQ(bodiesOf("close").size(), 1u);
    EXPECT_EQ(bodiesOf("close")[0], (Value{{"id", 1}, {"hadError", false}}));
    EXPECT_EQ(module->clientCountForTesting(), 0u);
}

TEST_F(TcpSocketsWithPeers, ANonFiniteIdentifierIsAbsentAndTouchesNoOtherSocket) {
    connectToPeer(1);
    connectToPeer(2);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double id : {nan, inf, -inf}) {
        bool called = false;
        module->write(id, std::string("aGk="), Callback([&](Value) { called = true; }));
        module->end(id);
        module->destroy(id);
        module->connect(id, std::string("127.0.0.1"), port, std::nullopt);
        module->listen(id, std::string("127.0.0.1"), 0);
        EXPECT_TRUE(Queue::runMainUntilIdle());
        EXPECT_FALSE(called);
    }
    EXPECT_EQ(log.count("TcpSockets.write called with nil id parameter."), 3);
    EXPECT_EQ(log.count("TcpSockets.destroy called with nil id parameter."), 3);
    EXPECT_EQ(log.count("TcpSockets.createSocket called with nil id parameter."), 6);
    EXPECT_EQ(module->clientCountForTesting(), 2u);
    EXPECT_TRUE(bodiesOf("error").empty());
    EXPECT_TRUE(bodiesOf("close").empty());
    EXPECT_EQ(peer.received(0) + peer.received(1), "");

    // Both clients still work, and a later identifier connects.
    module->write(1.0, std::string("aGk="), Callback());
    module->write(2.0, std::string("aGk="), Callback());
    ASSERT_TRUE(peer.waitForBytes(0, 2));
    ASSERT_TRUE(peer.waitForBytes(1, 2));
    connectToPeer(7);
    EXPECT_TRUE(bodiesOf("error").empty());
}

TEST_F(TcpSocketsWithPeers, UnreadableOptionsGiveAnErrorAndLeaveTheIdentifierFree) {
    const std::optional<Value> unreadable[] = {
        Value{{"localAddress", "\xff\xfe"}},              // text that is not UTF-8, as a Symbol may become
        Value{{"useSSL", Value::array({"ok", "\xc3"})}},  // nested
        Value(Value::value_t::discarded),                 // a value that did not convert
    };
    for (const auto& options : unreadable) {
        sent.clear();
        module->connect(4.0, std::string("127.0.0.1"), 1, options);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, "error");
        EXPECT_EQ(sent[0].second["id"], 4);
        EXPECT_EQ(module->clientCountForTesting(), 0u) << "no client left half made";
    }
    // Options that arrive absent connect plainly, under the same identifier.
    sent.clear();
    connectToPeer(4);
    EXPECT_EQ(bodiesOf("error").size(), 0u);
}

TEST_F(TcpSocketsWithPeers, DataCarriesEachSocketsOwnIdentifier) {
    struct Case {
        double id;
        Value reported;  // the "id" of its "connect", "data" and "close"
    };
    // Sockets side by side whose identifiers cut to one whole number (2 and 2.5; 1e300 and 1e301, both past
    // 2^63), a negative one and -0, which the script sees as 0 in every event.
    const Case cases[] = {{2, 2}, {2.5, 2.5}, {1e300, 1e300}, {1e301, 1e301}, {-3.5, -3.5}, {-0.0, 0}};
    for (const auto& c : cases) connectToPeer(c.id);
    for (std::size_t i = 0; i < std::size(cases); ++i) peer.send(i, "block " + std::to_string(i));
    ASSERT_TRUE(Queue::runMainUntil([&] { return bodiesOf("data").size() >= std::size(cases); }, 10s));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].reported.dump());
        const auto text = "block " + std::to_string(i);
        std::vector<Value> ids;
        for (const auto& body : bodiesOf("data")) {
            const auto& data = body["data"].get_binary();
            if (std::string(data.begin(), data.end()) == text) ids.push_back(body["id"]);
        }
        EXPECT_EQ(ids, std::vector<Value>{cases[i].reported});
        EXPECT_EQ(bodiesOf("connect")[i]["id"], cases[i].reported);
    }
    for (const auto& c : cases) module->destroy(c.id);
    ASSERT_TRUE(Queue::runMainUntil([&] { return bodiesOf("close").size() == std::size(cases); }, 10s));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(bodiesOf("close")[i]["id"], cases[i].reported);
}

// The listener most scripts write: on "error", destroy (or end) the identifier it names. Each failure
// below closes its socket with an error; the listener's call then finds no client, which is reported once
// and then only logged, so the exchange comes to rest.
TEST_F(TcpSocketsWithPeers, AnErrorListenerThatClosesTheSocketComesToRest) {
    connectToPeer(1);  // the peer resets it
    connectToPeer(2);  // the same, answered with `end`
    const auto refusedPort = [] {
        LoopbackPeer gone;
        return gone.listen();
    }();
    module->connect(3.0, std::string("127.0.0.1"), refusedPort, std::nullopt);
    peer.reset(0);
    peer.reset(1);

    // The script's turns: each "error" of one turn is answered in the next, until all three sockets have
    // closed and 100 turns pass with nothing to answer (or the bound on turns is hit).
    std::size_t answered = 0;
    for (int turn = 0, quiet = 0; turn < 3000 && quiet < 100; ++turn) {
        Queue::runMainFor(1ms);
        const std::size_t upTo = sent.size();
        quiet = answered == upTo && bodiesOf("close").size() == 3 ? quiet + 1 : 0;
        for (; answered < upTo; ++answered) {
            const auto& [name, body] = sent[answered];
            if (name != "error") continue;
            const double id = body["id"].get<double>();
            if (id == 2)
                module->end(id);
            else
                module->destroy(id);
        }
    }
    std::map<double, std::vector<std::string>> errors;
    for (const auto& body : bodiesOf("error")) errors[body["id"].get<double>()].push_back(body["error"]);
    for (const double id : {1.0, 2.0, 3.0}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(errors[id].size(), 2u);
        EXPECT_EQ(errors[id][1], "no client found with id " + TcpSocketClient::identifierText(id));
    }
    EXPECT_EQ(errors[1][0], "Connection reset by peer");
    EXPECT_EQ(errors[3][0], "Connection refused");
    EXPECT_EQ(bodiesOf("close").size(), 3u);
}

}  // namespace
