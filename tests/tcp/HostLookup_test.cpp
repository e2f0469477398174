/*
 * Tests HostLookup against a fake DNS server on the loopback and a per-test hosts file, both
 * installed through HostLookup::useForTesting, with every result gathered by a callback into
 * `answers`. Each test drives the fixture's io_context by hand with pumpUntil or pumpFor, so the
 * fake server and the lookups share the test's thread and make progress only while it polls. The
 * cases cover answers from the hosts file, the built-in localhost rule, numeric texts, server
 * answers, NXDOMAIN and time-outs, then cancellation and release, descriptor and thread counts,
 * and HostLookup as used by TcpDialer. TearDown restores default settings and asserts that
 * HostLookup::underWay counts no lookup left over.
 */
#include "platform/socket/HostLookup.h"

#include "platform/socket/AsyncTcpSocketError.h"
#include "platform/socket/TcpDialer.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using namespace quenlet;
using namespace std::chrono_literals;

namespace {

// A name server on the loopback, served by the test's own loop. Silent, it notes each query and never answers;
// otherwise it answers NXDOMAIN for every name but those it was given addresses for.
class FakeNameServer {
public:
    // Silent still records each query in asked_ before dropping it, so tests can count the
    // resolver's retries.
    enum class Mode { Silent, Answering };

    // Binding to port 0 lets the system pick a free port, which servers() reports; the receive
    // loop is armed at once, but queries are handled only while the owning io_context is polled.
    FakeNameServer(asio::io_context& context, Mode mode)
        : mode_(mode), socket_(context, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        receive();
    }

    // Several records may share a name, one per address; an A query is answered with the IPv4 ones
    // and an AAAA query with the IPv6 ones. Matching is exact, so letter case and a trailing dot
    // must agree with the query.
    void add(const std::string& name, const std::string& address) { records_.emplace_back(name, address); }

    // The host:port text that useForTesting takes as its server list.
    std::string servers() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }
    const std::vector<std::string>& asked() const { return asked_; }

private:
    // One datagram at a time: the next receive is armed only after handle has replied, so peer_
    // and buffer_ are not overwritten mid-reply. Any error ends the loop for good.
    void receive() {
        socket_.async_receive_from(asio::buffer(buffer_), peer_, [this](const std::error_code& ec, std::size_t size) {
            if (ec) return;
            handle(size);
            receive();
        });
    }

    // Only the first question is parsed, label lengths being read until the zero byte and the
    // labels joined with dots; a label running past the datagram is clipped to the bytes received.
    // Example: the bytes 4 'b' 'o' 't' 'h' 0 give "both" and leave `at` on the zero byte.
    void handle(std::size_t size) {
        // Header, then one question: its labels, type and class.
        std::size_t at = 12;
        std::string name;
        while (at < size && buffer_[at] != 0) {
            const std::size_t length = buffer_[at];
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(&buffer_[at + 1]), std::min(length, size - at - 1));
            at += length + 1;
        }
        // The zero byte plus two bytes of type and two of class must fit; a shorter datagram is
        // dropped without being recorded.
        if (at + 5 > size) return;
        const std::size_t questionEnd = at + 5;
        // Type 1 is an A (IPv4) query and 28 an AAAA (IPv6) query; anything else gets no answer
        // records.
        const int type = buffer_[at + 1] << 8 | buffer_[at + 2];
        // Recorded before the mode check, so a Silent server counts queries too.
        asked_.push_back(name);
        if (mode_ == Mode::Silent) return;

        std::vector<std::array<unsigned char, 16>> answers;
        std::vector<std::size_t> lengths;
        bool known = false;
        for (const auto& [recordName, text] : records_) {
            if (recordName != name) continue;
            // Any record with this name marks it known even if none fits the asked family, so an
            // IPv4-only name answers an AAAA query with no error and no records rather than
            // NXDOMAIN.
            known = true;
            const auto address = asio::ip::make_address(text);
            std::array<unsigned char, 16> bytes{};
            if (address.is_v4() && type == 1) {
                const auto v4 = address.to_v4().to_bytes();
                std::copy(v4.begin(), v4.end(), bytes.begin());
                answers.push_back(bytes);
                lengths.push_back(4);
            } else if (address.is_v6() && type == 28) {
                const auto v6 = address.to_v6().to_bytes();
                std::copy(v6.begin(), v6.end(), bytes.begin());
                answers.push_back(bytes);
                lengths.push_back(16);
            }
        }
        // Header and question are copied from the query, keeping its ID so the resolver can pair
        // reply with request; the header bytes after the ID are rewritten below.
        std::vector<unsigned char> reply(buffer_.begin(), buffer_.begin() + questionEnd);
        reply[2] = 0x81;                 // a response, recursion was desired
        reply[3] = known ? 0x80 : 0x83;  // recursion available; NXDOMAIN for an unknown name
        reply[4] = 0, reply[5] = 1;      // one question
        // The answer count is big-endian with its high byte left zero.
        reply[6] = 0, reply[7] = static_cast<unsigned char>(answers.size());
        // No authority or additional records.
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const unsigned char rrType = lengths[i] == 4 ? 1 : 28;
            const auto length = static_cast<unsigned char>(lengths[i]);
            // The name as a pointer to the question's, the type, class IN, a minute to live, the address.
            const unsigned char head[] = {0xc0, 0x0c, 0, rrType, 0, 1, 0, 0, 0, 60, 0, length};
            reply.insert(reply.end(), std::begin(head), std::end(head));
            // Only the first 4 or 16 bytes of the zero-padded array are the address.
            reply.insert(reply.end(), answers[i].begin(), answers[i].begin() + lengths[i]);
        }
        std::error_code ignored;
        // Sent synchronously to the query's source; a failed send is ignored, which the resolver
        // sees as a server that never answered.
        socket_.send_to(asio::buffer(reply), peer_, 0, ignored);
    }

    Mode mode_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint peer_;
    std::array<unsigned char, 512> buffer_{};
    std::vector<std::pair<std::string, std::string>> records_;
    std::vector<std::string> asked_;
};

// One callback result, tagged with the host text the lookup was started with, since several
// lookups may answer in any order.
struct Answer {
    std::string host;
    std::error_code ec;
    HostLookup::Endpoints endpoints;
};

// Counts open descriptors by listing /proc/self/fd; the iterator's own descriptor is counted alike
// on every call, so only differences between calls mean anything.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Reads the thread count from the "Threads:" line of /proc/self/status; stoi skips the whitespace
// after the eight-character prefix. Returns -1 when no such line is found.
int threadsOfProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// A set, so tests compare addresses regardless of order and duplicates.
std::set<std::string> addressesOf(const HostLookup::Endpoints& endpoints) {
    std::set<std::string> out;
    for (const auto& endpoint : endpoints) out.insert(endpoint.address().to_string());
    return out;
}

class HostLookupTest : public ::testing::Test {
protected:
    // Runs even after a failed assertion, so settings and the hosts file never carry into the next
    // test; the underWay check catches a lookup still counted after its test.
    void TearDown() override {
        HostLookup::useForTesting({});
        std::filesystem::remove(hostsFile_);
        EXPECT_EQ(HostLookup::underWay(), 0u) << "a look-up outlived its test";
    }

    // Names are asked of `server`, and the hosts file holds `hosts`.
    void use(const FakeNameServer& server, const std::string& hosts) {
        // The temporary stream is closed, flushing its text, at the end of this statement, before
        // HostLookup is pointed at the file.
        std::ofstream(hostsFile_) << hosts;
        HostLookup::useForTesting({.servers = server.servers(), .hostsFile = hostsFile_});
    }

    // The callback copies `host` so each Answer is tagged; it appends to `answers` on whichever
    // thread polls `context`, here always the test's own.
    std::shared_ptr<HostLookup> start(const std::string& host, std::uint16_t port = 80) {
        return HostLookup::start(host, port, context.get_executor(),
                                 [this, host](std::error_code ec, HostLookup::Endpoints endpoints) {
                                     answers.push_back({host, ec, std::move(endpoints)});
                                 });
    }

    // Polls rather than runs, so `done` is checked between batches of ready handlers; restart
    // clears the stopped state poll leaves once the context runs out of work, and the 1 ms sleep
    // lets real sockets and resolver timers progress without spinning. A last poll runs handlers
    // made ready together with the condition. Returns false if the deadline passes first.
    template <class Predicate>
    bool pumpUntil(Predicate done, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            context.poll();
            context.restart();
            std::this_thread::sleep_for(1ms);
        }
        context.poll();
        context.restart();
        return true;
    }

    // A predicate that never holds turns pumpUntil into a fixed wait of `span`, used to show that
    // a callback does not arrive.
    void pumpFor(std::chrono::milliseconds span) {
        pumpUntil([] { return false; }, span);
    }

    // The first answer for `host`, or nullptr while none has arrived.
    const Answer* answerFor(const std::string& host) const {
        const auto found =
            std::find_if(answers.begin(), answers.end(), [&](const Answer& a) { return a.host == host; });
        return found == answers.end() ? nullptr : &*found;
    }

    asio::io_context context;
    std::vector<Answer> answers;
    // Process ID and test name keep parallel runs and separate tests from sharing one file; the
    // name is read while the fixture is built, when the test is already current.
    std::string hostsFile_ =
        (std::filesystem::temp_directory_path() / ("quenlet-hosts-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name()))
            .string();
};

TEST_F(HostLookupTest, ANameInTheHostsFileAnswersFromItWithBothFamiliesAndAsksNoServer) {
    FakeNameServer server(context, FakeNameServer::Mode::Silent);
    // Both families for one name; were the silent server asked, the lookup would hang instead of
    // answering.
    use(server, "127.0.0.5 fromfile.quenlet-test\n::5 fromfile.quenlet-test\n");
    const auto lookup = start("fromfile.quenlet-test", 8080);
    // Even a result known at once is delivered through the executor, never from inside start.
    EXPECT_TRUE(answers.empty()) << "answered inside start";

    ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); }));
    EXPECT_FALSE(answers[0].ec) << answers[0].ec.message();
    EXPECT_EQ(addressesOf(answers[0].endpoints), (std::set<std::string>{"127.0.0.5", "::5"}));
    // The requested port is put on every endpoint, including those read from the file.
    for (const auto& endpoint : answers[0].endpoints) EXPECT_EQ(endpoint.port(), 8080);
    EXPECT_TRUE(server.asked().empty());
    // A finished lookup no longer counts, though `lookup` is still held.
    EXPECT_EQ(HostLookup::underWay(), 0u);
}

TEST_F(HostLookupTest, TheSystemsHostsFileAnswersLocalhostWithLoopbackOnly) {
    // No test settings: the machine's own /etc/hosts and resolver settings.
    const auto lookup = start("localhost");
    ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); }));
    ASSERT_FALSE(answers[0].ec) << answers[0].ec.message();
    ASSERT_FALSE(answers[0].endpoints.empty());
    // Only loopback addresses are accepted, whatever families the machine's file lists.
    for (const auto& endpoint : answers[0].endpoints) EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint;
}

TEST_F(HostLookupTest, LocalhostMissingFromTheHostsFileAnswersBothLoopbackAddressesWithoutAsking) {
    FakeNameServer server(context, FakeNameServer::Mode::Silent);
    use(server, "127.0.0.1 other.quenlet-test\n");
    const auto lookup = start("localhost");
    // Letter case and a trailing dot do not change the built-in localhost answer.
    const auto capitals = start("LocalHost.");
    ASSERT_TRUE(pumpUntil([&] { return answers.size() == 2; }));
    for (const auto& answer : answers) {
        EXPECT_FALSE(answer.ec) << answer.host << ": " << answer.ec.message();
        EXPECT_EQ(addressesOf(answer.endpoints), (std::set<std::string>{"127.0.0.1", "::1"})) << answer.host;
    }
    // Neither lookup reached the server.
    EXPECT_TRUE(server.asked().empty());
}

TEST_F(HostLookupTest, LocalhostInTheHostsFileAnswersWhatTheFileSays) {
    FakeNameServer server(context, FakeNameServer::Mode::Silent);
    use(server, "127.0.0.1 localhost\n");
    const auto lookup = start("localhost");
    ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); }));
    EXPECT_FALSE(answers[0].ec) << answers[0].ec.message();
    // A file entry for localhost replaces the built-in pair: no ::1 is added.
    EXPECT_EQ(addressesOf(answers[0].endpoints), (std::set<std::string>{"127.0.0.1"}));
}

TEST_F(HostLookupTest, NumericAddressesAreReadAtOnceAndAnswerThemselves) {
    // numeric parses synchronously and rejects anything that is not a complete address text.
    EXPECT_EQ(HostLookup::numeric("127.0.0.1"), asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(HostLookup::numeric("::1"), asio::ip::make_address("::1"));
    EXPECT_EQ(HostLookup::numeric("localhost"), std::nullopt);
    EXPECT_EQ(HostLookup::numeric("127.0.0.1.5"), std::nullopt);

    FakeNameServer server(context, FakeNameServer::Mode::Silent);
    use(server, "");
    const auto v4 = start("127.0.0.1", 81);
    const auto v6 = start("::1", 82);
    // Numeric answers are posted too, like those from the file.
    EXPECT_TRUE(answers.empty()) << "answered inside start";
    const auto shortForm = start("127.1", 83);  // inet_aton's form, which getaddrinfo takes too
    ASSERT_TRUE(pumpUntil([&] { return answers.size() == 3; }));
    ASSERT_EQ(answerFor("127.0.0.1")->endpoints.size(), 1u);
    EXPECT_EQ(answerFor("127.0.0.1")->endpoints[0], asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 81));
    ASSERT_EQ(answerFor("::1")->endpoints.size(), 1u);
    EXPECT_EQ(answerFor("::1")->endpoints[0], asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 82));
    ASSERT_EQ(answerFor("127.1")->endpoints.size(), 1u);
    EXPECT_EQ(answerFor("127.1")->endpoints[0], asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 83));
    // No numeric text was sent to the server.
    EXPECT_TRUE(server.asked().empty());
}

TEST_F(HostLookupTest, ANameServersAnswerGivesItsIpv4AndIpv6Addresses) {
    FakeNameServer server(context, FakeNameServer::Mode::Answering);
    server.add("both.quenlet-test", "127.0.0.7");
    server.add("both.quenlet-test", "::1");
    use(server, "");
    const auto lookup = start("both.quenlet-test", 443);
    ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); }));
    EXPECT_FALSE(answers[0].ec) << answers[0].ec.message();
    EXPECT_EQ(addressesOf(answers[0].endpoints), (std::set<std::string>{"127.0.0.7", "::1"}));
    for (const auto& endpoint : answers[0].endpoints) EXPECT_EQ(endpoint.port(), 443);
    EXPECT_FALSE(server.asked().empty());
}

TEST_F(HostLookupTest, AnUnknownNameFailsAsHostNotFoundWithTheTextScriptsSee) {
    FakeNameServer server(context, FakeNameServer::Mode::Answering);
    use(server, "");
    const auto lookup = start("nowhere.quenlet-test");
    ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); }));
    // The server's NXDOMAIN maps to host_not_found, with no endpoints.
    EXPECT_EQ(answers[0].ec, asio::error::host_not_found);
    EXPECT_TRUE(answers[0].endpoints.empty());
    const Error error = AsyncTcpSocketError::fromErrorCode(answers[0].ec);
    EXPECT_EQ(error.domain, AsyncTcpSocketError::netdbDomain);
    // The reason text is the netdb wording for an authoritative miss.
    EXPECT_EQ(error.reasonText(), "Host not found (authoritative)");
    EXPECT_EQ(HostLookup::underWay(), 0u);
}

TEST_F(HostLookupTest, ANameNoServerAnswersFailsOnceTheResolverSettingsGiveUp) {
    // Options as resolv.conf's "options" line takes them, from the environment as the system's resolver does.
    const test::ScopedEnv options("RES_OPTIONS", "timeout:1 attempts:2");
    FakeNameServer server(context, FakeNameServer::Mode::Silent);
    use(server, "");
    const auto lookup = start("silent.quenlet-test");
    // The 30 s limit leaves room for the resolver's own give-up; on failure the message shows how
    // many queries arrived.
    ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); }, 30s)) << server.asked().size();
    // Giving up after time-outs reports a try-again error, not host_not_found.
    EXPECT_EQ(answers[0].ec, asio::error::host_not_found_try_again);
    EXPECT_EQ(AsyncTcpSocketError::fromErrorCode(answers[0].ec).reasonText(),
              "Host not found (non-authoritative), try again later");
    // Each family's question was asked again after the first time-out.
    EXPECT_EQ(std::count(server.asked().begin(), server.asked().end(), "silent.quenlet-test"), 4);
    EXPECT_EQ(HostLookup::underWay(), 0u);
}

TEST_F(HostLookupTest, ANameHoldingANulIsNoName) {
    FakeNameServer server(context, FakeNameServer::Mode::Silent);
    use(server, "127.0.0.1 a\n");
    // Seven bytes with a NUL after "a"; a name cut at the NUL would match the file's "a", so
    // host_not_found with no query shows the whole text was judged.
    const auto lookup = start(std::string("a\0.evil", 7));
    ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers[0].ec, asio::error::host_not_found);
    EXPECT_TRUE(server.asked().empty());
}

TEST_F(HostLookupTest, ACancelledLookupNeverAnswersAndClosesItsSocketsAtOnce) {
    FakeNameServer server(context, FakeNameServer::Mode::Silent);
    use(server, "");
    const std::size_t descriptorsBefore = openDescriptors();
    const auto lookup = start("silent.quenlet-test");
    // Waiting for the first query ensures the lookup's sockets are open before counting.
    ASSERT_TRUE(pumpUntil([&] { return !server.asked().empty(); }));
    EXPECT_EQ(HostLookup::underWay(), 1u);
    EXPECT_GT(openDescriptors(), descriptorsBefore);

    // cancel takes effect synchronously: the count drops and the descriptors are freed before any
    // poll.
    lookup->cancel();
    EXPECT_EQ(HostLookup::underWay(), 0u);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    lookup->cancel();  // again: nothing
    // 200 ms of polling gives a stray callback time to show up.
    pumpFor(200ms);
    EXPECT_TRUE(answers.empty());
}

TEST_F(HostLookupTest, ALookupCancelledWithItsAnswerPostedNeverAnswers) {
    FakeNameServer server(context, FakeNameServer::Mode::Silent);
    use(server, "127.0.0.9 fromfile.quenlet-test\n");
    const auto lookup = start("fromfile.quenlet-test");  // answered from the file inside start, posted
    // Cancelled before the context ran, so the answer already posted must be discarded when it
    // runs.
    lookup->cancel();
    pumpFor(100ms);
    EXPECT_TRUE(answers.empty());
}

TEST_F(HostLookupTest, ReleasingALookupCancelsIt) {
    FakeNameServer server(context, FakeNameServer::Mode::Silent);
    use(server, "");
    auto lookup = start("silent.quenlet-test");
    ASSERT_TRUE(pumpUntil([&] { return !server.asked().empty(); }));
    // Dropping the last reference cancels just as cancel does, synchronously.
    lookup.reset();
    EXPECT_EQ(HostLookup::underWay(), 0u);
    pumpFor(100ms);
    EXPECT_TRUE(answers.empty());
}

TEST_F(HostLookupTest, ALookupReleasedWithItsAnswerPostedNeverAnswers) {
    FakeNameServer server(context, FakeNameServer::Mode::Silent);
    use(server, "127.0.0.9 fromfile.quenlet-test\n");
    start("fromfile.quenlet-test").reset();  // answered from the file inside start, posted
    pumpFor(100ms);
    EXPECT_TRUE(answers.empty());
}

TEST_F(HostLookupTest, ManyCancelledLookupsCostALaterOneNothingAndMakeNoThread) {
    FakeNameServer server(context, FakeNameServer::Mode::Silent);
    use(server, "127.0.0.1 later.quenlet-test\n");
    const int threadsBefore = threadsOfProcess();
    const std::size_t descriptorsBefore = openDescriptors();
    std::vector<std::shared_ptr<HostLookup>> silent;
    // 200 lookups the silent server never answers.
    for (int i = 0; i < 200; ++i) silent.push_back(start("name-" + std::to_string(i) + ".quenlet-test"));
    // At least 200, since a lookup may ask once per family.
    ASSERT_TRUE(pumpUntil([&] { return server.asked().size() >= 200; }));
    EXPECT_EQ(HostLookup::underWay(), 200u);
    for (const auto& lookup : silent) lookup->cancel();
    EXPECT_EQ(HostLookup::underWay(), 0u);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);

    const auto started = std::chrono::steady_clock::now();
    const auto later = start("later.quenlet-test");
    ASSERT_TRUE(pumpUntil([&] { return answerFor("later.quenlet-test") != nullptr; }, 1s));
    // The later lookup is answered from the hosts file within a second, so the cancelled ones left
    // no queue or time-out ahead of it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(answerFor("later.quenlet-test")->ec);
    // Only the later lookup answered; none of the 200 called back.
    EXPECT_EQ(answers.size(), 1u);
    // Measured after the server was built, so any thread started by the lookups would show here.
    EXPECT_EQ(threadsOfProcess(), threadsBefore);
}

TEST_F(HostLookupTest, ACancelledDialerDropsItsLookup) {
    FakeNameServer server(context, FakeNameServer::Mode::Silent);
    use(server, "");
    int outcomes = 0;
    // Both handlers bump one counter, so zero after the wait means neither fired.
    const auto dialer = std::make_shared<TcpDialer>(context.get_executor(), std::nullopt,
                                                    TcpDialer::Handlers{
                                                        .connected = [&](asio::ip::tcp::socket) { ++outcomes; },
                                                        .failed = [&](Error) { ++outcomes; },
                                                    });
    dialer->dial("silent.dialer.quenlet-test", 80);
    ASSERT_TRUE(pumpUntil([&] { return !server.asked().empty(); }));
    // The dialer resolves through HostLookup, counted while it waits on the server.
    EXPECT_EQ(HostLookup::underWay(), 1u);
    dialer->cancel();
    // Cancelling the dialer cancels its lookup synchronously.
    EXPECT_EQ(HostLookup::underWay(), 0u);
    pumpFor(100ms);
    EXPECT_EQ(outcomes, 0);
}

TEST_F(HostLookupTest, ADialerConnectsToAHostsFileNameAndKeepsTheLocalInterfaceFamily) {
    FakeNameServer server(context, FakeNameServer::Mode::Silent);
    use(server, "::1 both.quenlet-test\n127.0.0.1 both.quenlet-test\n");
    // No accept call is ever made on this acceptor; the kernel completes the connection into its
    // listen backlog, which is enough for the dialer to see it connected.
    asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::optional<asio::ip::tcp::endpoint> peer;
    std::optional<Error> failure;
    // The local interface has IPv4 alone: the IPv6 answer is left out, whatever its place.
    LocalInterface local;
    local.v4 = asio::ip::make_address_v4("127.0.0.1");
    const auto dialer =
        std::make_shared<TcpDialer>(context.get_executor(), local,
                                    TcpDialer::Handlers{
                                        .connected = [&](asio::ip::tcp::socket s) { peer = s.remote_endpoint(); },
                                        .failed = [&](Error e) { failure = std::move(e); },
                                    });
    dialer->dial("both.quenlet-test", acceptor.local_endpoint().port());
    ASSERT_TRUE(pumpUntil([&] { return peer || failure; }));
    ASSERT_FALSE(failure) << failure->reasonText();
    // The dialer reached the IPv4 acceptor, the only listed address that fits the local interface.
    EXPECT_EQ(*peer, acceptor.local_endpoint());
    EXPECT_TRUE(server.asked().empty());
}

}  // namespace
