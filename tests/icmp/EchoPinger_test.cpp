// The real ICMP echo layer: loopback only, plus network namespaces that the tests make themselves.
#include "platform/icmp/EchoPinger.h"

#include "platform/icmp/EchoCodec.h"
#include "support/EchoRecorder.h"
#include "support/ScratchNamespace.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace quenlet;
using namespace quenlet::test;
using namespace std::chrono_literals;
using Kind = EchoRecorder::Kind;

namespace {

// Stops the pinger and waits until nothing of it is left: no pending work, no cycle through its delegate.
bool stopAndRelease(std::shared_ptr<EchoPinger>& pinger) {
    // The weak pointer watches the pinger without keeping it alive, so the loop can see when its
    // last owner lets go.
    std::weak_ptr<EchoPinger> weak = pinger;
    // The pinger is stopped before the test drops its own reference, so that its pending work can
    // wind down.
    pinger->stop();
    pinger.reset();
    // Polls for up to 500 times 10 ms, about 5 s.
    for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    // False means something still holds the pinger after about 5 s.
    return weak.expired();
}

std::shared_ptr<EchoPinger> makePinger(const std::string& host, const std::shared_ptr<EchoRecorder>& recorder,
                                       double timeout = 1.0, double period = 0.05) {
    // Host, delegate, timeout and period are all set before setup; timeout and period are in
    // seconds, 1 s and 50 ms by default.
    auto pinger = EchoPinger::create();
    pinger->setHost(host);
    pinger->setDelegate(recorder);
    pinger->setTimeout(timeout);
    pinger->setPingPeriod(period);
    return pinger;
}

TEST(EchoPinger, PingsLoopbackEveryPeriodAndMatchesEachReplyToItsRequest) {
    struct Case {
        const char* host;
        int family;
        std::vector<std::string> addresses;  // where the replies may come from
    };
    const Case cases[] = {
        {"127.0.0.1", AF_INET, {"127.0.0.1"}},
        {"::1", AF_INET6, {"::1"}},
        {"localhost", AF_INET, {"127.0.0.1", "::1"}},  // a name, resolved without DNS
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The case is skipped, not failed, where the system opens no ICMP socket of that family.
        if (const auto why = icmpUnavailable(c.family)) GTEST_SKIP() << "no ICMP socket can be opened here: " << *why;

        auto recorder = std::make_shared<EchoRecorder>();
        auto pinger = makePinger(c.host, recorder);
        // completion() supplies the setup callback whose answer waitForSetup and setupAnswer
        // report.
        pinger->setup(recorder->completion());
        ASSERT_TRUE(recorder->waitForSetup(5s));
        const auto answer = recorder->setupAnswer();
        ASSERT_TRUE(answer.success) << (answer.error ? answer.error->description : "");
        EXPECT_FALSE(answer.error);

        pinger->startPinging();
        // At a 50 ms period, three replies should arrive well within the 5 s wait.
        ASSERT_TRUE(recorder->waitFor([](const auto& r) { return countOf(r, Kind::Reply) >= 3; }, 5s));
        // Stopping before the reports are read keeps the list from growing while it is checked.
        ASSERT_TRUE(stopAndRelease(pinger));

        const auto reports = recorder->reports();
        EXPECT_EQ(countOf(reports, Kind::Unexpected), 0) << "own requests and others' traffic are not replies";
        EXPECT_EQ(countOf(reports, Kind::Timeout), 0);
        EXPECT_EQ(countOf(reports, Kind::Fail) + countOf(reports, Kind::FailToSend), 0);
        const auto replies = recorder->reports(Kind::Reply);
        // The wait above guarantees at least three replies, so indexing the first three is in
        // range.
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& s = replies[i].summary;
            // Sequence numbers start at 0 and rise by one per request.
            EXPECT_EQ(s.sequenceNumber, i) << "one request each period, answered in order";
            EXPECT_EQ(s.status, EchoSummary::Status::Replied);
            EXPECT_EQ(s.size, 64u);
            // localhost may resolve to either family, so either loopback address is accepted.
            EXPECT_NE(std::find(c.addresses.begin(), c.addresses.end(), s.address), c.addresses.end()) << s.address;
            ASSERT_TRUE(s.roundTrip);
            EXPECT_GT(s.roundTrip->count(), 0);
        }
        // Each reply comes after the report of its own request.
        for (const auto& reply : replies) {
            // The Sent and Reply reports of one sequence number are found by their position in the
            // full report list, and the Sent one must come first.
            const auto sent = std::find_if(reports.begin(), reports.end(), [&](const auto& r) {
                return r.kind == Kind::Sent && r.summary.sequenceNumber == reply.summary.sequenceNumber;
            });
            const auto got = std::find_if(reports.begin(), reports.end(), [&](const auto& r) {
                return r.kind == Kind::Reply && r.summary.sequenceNumber == reply.summary.sequenceNumber;
            });
            // Iterators into the same vector compare by position, which is the order the reports
            // were made.
            EXPECT_LT(sent, got);
        }
    }
}

TEST(EchoPinger, SetUpFailsWithAClearErrorAndNoReports) {
    struct Case {
        std::string host;
        EchoPinger::ErrorCode code;
    };
    // The second host has an embedded NUL; the explicit length of 18 keeps the bytes after it, 9
    // before the NUL and 8 after.
    const Case cases[] = {
        {"", EchoPinger::NoHost},
        {std::string("127.0.0.1\0.example", 18), EchoPinger::BadHost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto recorder = std::make_shared<EchoRecorder>();
        auto pinger = makePinger(c.host, recorder);
        pinger->setup(recorder->completion());
        ASSERT_TRUE(recorder->waitForSetup(5s));
        pinger->startPinging();  // refused: reported as a failure, nothing is sent
        ASSERT_TRUE(stopAndRelease(pinger));

        const auto answer = recorder->setupAnswer();
        // calls counts completions, and exactly one is expected even for a failed setup.
        EXPECT_EQ(answer.calls, 1);
        EXPECT_FALSE(answer.success);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain, EchoPinger::errorDomain);
        EXPECT_EQ(answer.error->code, c.code);
        EXPECT_FALSE(answer.error->description.empty());
        const auto reports = recorder->reports();
        // The only report comes from the refused startPinging, with the code NotReady rather than
        // the setup's own code.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].kind, Kind::Fail);
        EXPECT_EQ(reports[0].error->code, EchoPinger::NotReady);
    }
}

TEST(EchoPinger, MisuseIsAnsweredWithAnError) {
    if (const auto why = icmpUnavailable(AF_INET)) GTEST_SKIP() << "no ICMP socket can be opened here: " << *why;
    {
        SCOPED_TRACE("set up twice");
        auto first = std::make_shared<EchoRecorder>(), second = std::make_shared<EchoRecorder>();
        auto pinger = makePinger("127.0.0.1", first);
        pinger->setup(first->completion());
        // The second setup is issued while the first may still be running; it must be answered
        // NotReady while the first still succeeds.
        pinger->setup(second->completion());
        ASSERT_TRUE(second->waitForSetup(5s));
        EXPECT_TRUE(first->setupAnswer().success);
        ASSERT_TRUE(second->setupAnswer().error);
        EXPECT_EQ(second->setupAnswer().error->code, EchoPinger::NotReady);
        EXPECT_TRUE(stopAndRelease(pinger));
    }
    {
        SCOPED_TRACE("set up after stop");
        auto recorder = std::make_shared<EchoRecorder>();
        auto pinger = makePinger("127.0.0.1", recorder);
        // Stopping before any setup makes the later setup answer Cancelled and keeps startPinging
        // silent.
        pinger->stop();
        pinger->setup(recorder->completion());
        ASSERT_TRUE(recorder->waitForSetup(5s));
        ASSERT_TRUE(recorder->setupAnswer().error);
        EXPECT_EQ(recorder->setupAnswer().error->code, EchoPinger::Cancelled);
        pinger->startPinging();
        EXPECT_TRUE(stopAndRelease(pinger));
        EXPECT_TRUE(recorder->reports().empty()) << "a stopped pinger reports nothing";
    }
}

TEST(EchoPinger, RefusesTimingsThatAreNotPositiveNumbers) {
    LogCapture logs;
    auto pinger = EchoPinger::create();
    pinger->setTimeout(2.5);
    pinger->setPingPeriod(0.25);
    // Zero, negative, NaN and infinite values are each tried on both setters, so 4 values make 8
    // warnings.
    for (const double bad : {0.0, -1.0, std::nan(""), double{INFINITY}}) {
        pinger->setTimeout(bad);
        pinger->setPingPeriod(bad);
    }
    // The refused values leave the earlier ones in place.
    EXPECT_EQ(pinger->timeout(), 2.5);
    EXPECT_EQ(pinger->pingPeriod(), 0.25);
    EXPECT_EQ(logs.records().size(), 8u);
    for (const auto& record : logs.records()) EXPECT_EQ(record.level, LogLevel::Warning);
}

// Each case runs in a child process, in a namespace of its own.
struct NamespaceCase {
    const char* name;
    const char* host;
    // The case lists set its fields in order; from the case names, the first two choose whether
    // datagram and raw ICMP sockets may open.
    ScratchNamespace space;
    enum { Replies, TimesOut, NoSocket } outcome;
    // The pinger's socket must be the only entry in socketTable and absent from otherTable; both
    // are null where no socket is checked.
    const char* socketTable;  // the /proc/net table that must list the pinger's socket
    const char* otherTable;   // the one of the other socket kind, which must not
};

std::string runNamespaceCase(const NamespaceCase& c) {
    // A non-empty result from enter is the reason the namespace could not be made, and it becomes
    // the problem reported.
    if (auto problem = c.space.enter(); !problem.empty()) return problem;
    auto recorder = std::make_shared<EchoRecorder>();
    // The short 0.2 s timeout lets a silent host produce two time-outs well within the 5 s wait.
    auto pinger = makePinger(c.host, recorder, 0.2, 0.05);
    pinger->setup(recorder->completion());
    if (!recorder->waitForSetup(5s)) return "the set-up never answered";
    const auto answer = recorder->setupAnswer();

    std::string problems;
    if (c.outcome == NamespaceCase::NoSocket) {
        // When no socket may open, setup must fail with NoSocket and give a failureReason that
        // mentions the raw socket.
        if (answer.success || !answer.error || answer.error->code != EchoPinger::NoSocket)
            problems += "expected the set-up to fail for want of a socket\n";
        else if (!answer.error->failureReason || answer.error->failureReason->find("raw") == std::string::npos)
            problems += "the error does not say why: " + answer.error->failureReason.value_or("") + "\n";
    } else if (!answer.success) {
        return "set-up failed: " + answer.error->description + ": " + answer.error->failureReason.value_or("");
    } else {
        pinger->startPinging();
        const bool replies = c.outcome == NamespaceCase::Replies;
        const auto wanted = replies ? Kind::Reply : Kind::Timeout;
        if (!recorder->waitFor([&](const auto& r) { return countOf(r, wanted) >= 2; }, 5s))
            problems += replies ? "no replies\n" : "no time-outs\n";
        const auto reports = recorder->reports();
        // The opposite kind must not appear: no time-out when replies are expected, and no reply
        // from a silent host.
        if (countOf(reports, replies ? Kind::Timeout : Kind::Reply) != 0)
            problems += replies ? "a request timed out\n" : "a silent host replied\n";
        // socketsListed counts entries in the named /proc/net table; one there and none in the
        // other shows which kind the pinger opened.
        if (c.socketTable && ScratchNamespace::socketsListed(c.socketTable) != 1)
            problems += std::string("the socket is not the one listed in ") + c.socketTable + "\n";
        if (c.otherTable && ScratchNamespace::socketsListed(c.otherTable) != 0)
            problems += std::string("a socket is listed in ") + c.otherTable + "\n";
    }
    // The pinger is released even after problems were found, and a failure to release is a problem
    // of its own.
    if (!stopAndRelease(pinger)) problems += "the pinger was never released\n";
    return problems;
}

// Runs `body` in a child process, so that it may enter a namespace of its own; passes when the body reports
// no problem.
void expectNoProblemsInChild(const std::function<std::string()>& body) {
    // _Exit ends the child at once with its status, skipping destructors and exit handlers. The
    // empty pattern matches any output, so only the exit code decides, while the problems written
    // to stderr show up in the failure message.
    EXPECT_EXIT(
        {
            const auto problems = body();
            std::fputs(problems.c_str(), stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EchoPinger, OpensTheSocketKindTheSystemAllowsAndTimesOutASilentHost) {
    // Skipped where the test cannot make network namespaces.
    if (const auto why = ScratchNamespace::unavailable()) GTEST_SKIP() << *why;
    // The threadsafe style runs each child as a fresh run of the test binary, rather than forking
    // the running threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const NamespaceCase cases[] = {
        {"datagram socket, IPv4", "127.0.0.1", {true, false}, NamespaceCase::Replies, "icmp", "raw"},
        {"datagram socket, IPv6", "::1", {true, false}, NamespaceCase::Replies, "icmp6", "raw6"},
        {"datagram socket first when both open", "127.0.0.1", {true, true}, NamespaceCase::Replies, "icmp", "raw"},
        {"raw socket, IPv4", "127.0.0.1", {false, true}, NamespaceCase::Replies, "raw", "icmp"},
        {"raw socket, IPv6", "::1", {false, true}, NamespaceCase::Replies, "raw6", "icmp6"},
        {"neither socket opens", "127.0.0.1", {false, false}, NamespaceCase::NoSocket, nullptr, nullptr},
        {"silent host, datagram socket, IPv4",
         "127.0.0.1",
         {true, true, true},
         NamespaceCase::TimesOut,
         nullptr,
         nullptr},
        {"silent host, raw socket, IPv6", "::1", {false, true, false, true}, NamespaceCase::TimesOut, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own child, so namespaces never carry over from one case to the next.
        expectNoProblemsInChild([&] { return runNamespaceCase(c); });
    }
}

// Runs `run` in a namespace child per socket kind: with datagram sockets allowed, then with raw ones only.
void expectNoProblemsOnEitherSocketKind(const std::function<std::string(bool datagram)>& run) {
    // GTEST_SKIP returns from this helper and marks the calling test skipped; the tests do nothing
    // after the call.
    if (const auto why = ScratchNamespace::unavailable()) GTEST_SKIP() << *why;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool datagram : {true, false}) {
        SCOPED_TRACE(datagram ? "datagram sockets" : "raw sockets");
        expectNoProblemsInChild([&] { return run(datagram); });
    }
}

// Forges echo replies on a silent host: a raw socket of the test's own that reads the requests as they go on
// the wire (a datagram socket's identifier is the kernel's choice) and answers them, changed or not.
class ReplyForger {
public:
    // A raw ICMP socket receives copies of the host's incoming ICMP packets, IP header included,
    // which lets it see the pinger's requests.
    ReplyForger() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {}
    ~ReplyForger() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReplyForger(const ReplyForger&) = delete;
    ReplyForger& operator=(const ReplyForger&) = delete;

    bool ok() const { return fd_ >= 0; }

    // The next echo request seen, as an ICMP message; empty when none comes within 5 s.
    std::vector<std::uint8_t> nextRequest() const {
        // 50 polls of 100 ms each give the 5 s limit.
        for (int tries = 0; tries < 50; ++tries) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) continue;
            std::uint8_t packet[1500];
            const ssize_t n = ::recv(fd_, packet, sizeof packet, 0);
            // The low nibble of the first byte, times 4, is the IP header length, so the ICMP
            // message starts at that offset.
            const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
            // Only echo requests (type 8) longer than an 8-byte header are returned; other ICMP
            // traffic, such as replies, is skipped.
            if (n > static_cast<ssize_t>(header + 8) && packet[header] == 8)
                return {packet + header, packet + n};
        }
        return {};
    }

    // Sends the reply to `request` from 127.0.0.1, after `change` has had its way with it.
    template <class Change>
    void reply(const std::vector<std::uint8_t>& request, Change change) const {
        std::vector<std::uint8_t> reply = request;
        // Type 0 turns the copy into an echo reply.
        reply[0] = 0;
        change(reply);
        // The checksum is made anew after change, so a damaged copy still has a valid checksum and
        // only the pinger's matching can tell it apart.
        reply[2] = reply[3] = 0;
        const auto sum = EchoCodec::checksum(reply);
        reply[2] = static_cast<std::uint8_t>(sum >> 8);
        reply[3] = static_cast<std::uint8_t>(sum);
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
    }
    void reply(const std::vector<std::uint8_t>& request) const {
        // Sends the request back unchanged except for type and checksum.
        reply(request, [](auto&) {});
    }

private:
    int fd_;
};

// With echoIgnoredV4 set, loopback does not answer IPv4 echo, so the only replies are the ones the
// test forges.
ScratchNamespace silentLoopback(bool datagram) {
    ScratchNamespace space;
    space.datagramSocketsAllowed = datagram;
    space.echoIgnoredV4 = true;
    return space;
}

// Keeps only each report's kind, in order, so whole sequences can be compared.
std::vector<Kind> kindsOf(const std::vector<EchoRecorder::Report>& reports) {
    std::vector<Kind> kinds;
    kinds.reserve(reports.size());
    for (const auto& r : reports) kinds.push_back(r.kind);
    return kinds;
}

// Replies forged by the test on a silent host: only one that matches identifier, sequence and payload is a
// reply; others of the pinger's own are unexpected; another pinger's are not reported at all.
std::string runForgedReplies(bool datagram) {
    if (auto problem = silentLoopback(datagram).enter(); !problem.empty()) return problem;

    const ReplyForger forger;
    if (!forger.ok()) return "cannot open the test's raw socket";
    auto recorder = std::make_shared<EchoRecorder>();
    // A 60 s period sends only one request during the test, and the 3 s timeout outlasts all the
    // forged replies.
    auto pinger = makePinger("127.0.0.1", recorder, 3.0, 60.0);  // one request, answered only by the test
    pinger->setup(recorder->completion());
    if (!recorder->waitForSetup(5s) || !recorder->setupAnswer().success) return "set-up failed";
    pinger->startPinging();

    const auto request = forger.nextRequest();
    if (request.empty()) return "the request was never seen";
    // Each forged reply is built from the same request, so exactly one field differs from the true
    // reply.
    forger.reply(request, [](auto& r) { r[5] ^= 0x01; });   // another pinger's identifier: ignored
    forger.reply(request, [](auto& r) { r[20] ^= 0xff; });  // damaged payload: unexpected
    forger.reply(request, [](auto& r) { r[6] ^= 0x40; });   // a sequence never sent: unexpected
    forger.reply(request);                                   // the reply
    forger.reply(request);                                   // its duplicate: unexpected

    std::string problems;
    // Three unexpected reports are wanted: the damaged payload, the unknown sequence and the
    // duplicate. The foreign identifier is not reported at all.
    const auto done = [](const auto& r) { return countOf(r, Kind::Reply) == 1 && countOf(r, Kind::Unexpected) == 3; };
    if (!recorder->waitFor(done, 5s)) problems += "the forged replies were not told apart\n";
    // A short grace period lets any extra, late report arrive before the order is checked.
    std::this_thread::sleep_for(100ms);
    const auto kinds = kindsOf(recorder->reports());
    // Sent comes first, then the reports follow in the order the forged replies were sent, with
    // the ignored one missing.
    if (kinds != std::vector<Kind>{Kind::Sent, Kind::Unexpected, Kind::Unexpected, Kind::Reply, Kind::Unexpected})
        problems += "reports out of order, or an extra one (" + std::to_string(kinds.size()) + " reports)\n";
    if (!stopAndRelease(pinger)) problems += "the pinger was never released\n";
    return problems;
}

TEST(EchoPinger, OnlyTheMatchingReplyCountsAndOthersTrafficIsIgnored) { expectNoProblemsOnEitherSocketKind(runForgedReplies); }

// Two pingers of one silent host: a reply goes to the pinger whose request it answers and to no other, and a
// pinger that has stopped takes no more replies while the other one, on the same raw socket, still does.
std::string runTwoPingers(bool datagram) {
    if (auto problem = silentLoopback(datagram).enter(); !problem.empty()) return problem;
    const ReplyForger forger;
    if (!forger.ok()) return "cannot open the test's raw socket";
    auto firstRecorder = std::make_shared<EchoRecorder>(), secondRecorder = std::make_shared<EchoRecorder>();
    auto first = makePinger("127.0.0.1", firstRecorder, 3.0, 60.0);
    auto second = makePinger("127.0.0.1", secondRecorder, 3.0, 60.0);
    first->setup(firstRecorder->completion());
    second->setup(secondRecorder->completion());
    if (!firstRecorder->waitForSetup(5s) || !firstRecorder->setupAnswer().success ||
        !secondRecorder->waitForSetup(5s) || !secondRecorder->setupAnswer().success)
        return "set-up failed";
    first->startPinging();
    // Each request is caught before the next pinger starts, so firstRequest surely belongs to the
    // first pinger.
    const auto firstRequest = forger.nextRequest();
    second->startPinging();
    const auto secondRequest = forger.nextRequest();
    if (firstRequest.empty() || secondRequest.empty()) return "a request was never seen";

    std::string problems;
    const auto replied = [](const auto& r) { return countOf(r, Kind::Reply) == 1; };
    forger.reply(firstRequest);
    if (!firstRecorder->waitFor(replied, 5s)) problems += "the first pinger's reply never reached it\n";
    // The first pinger is fully released before its request is answered again, so a late reply has
    // no pinger to reach.
    if (!stopAndRelease(first)) problems += "the first pinger was never released\n";
    forger.reply(firstRequest);  // late: its pinger has stopped
    forger.reply(secondRequest);
    if (!secondRecorder->waitFor(replied, 5s)) problems += "the second pinger's reply never reached it\n";
    // A grace period lets any misrouted or late report appear before the lists are compared.
    std::this_thread::sleep_for(100ms);
    const std::vector<Kind> expected{Kind::Sent, Kind::Reply};
    if (kindsOf(firstRecorder->reports()) != expected)
        problems += "the first pinger reported more than its request and its reply\n";
    if (kindsOf(secondRecorder->reports()) != expected)
        problems += "the second pinger reported more than its request and its reply\n";
    if (!stopAndRelease(second)) problems += "the second pinger was never released\n";
    return problems;
}

TEST(EchoPinger, EachReplyReachesOnlyItsOwnPingerAndAStoppedPingerTakesNone) { expectNoProblemsOnEitherSocketKind(runTwoPingers); }

// Many pingers of loopback at once, one request each: every one is answered, with its own reply and nothing
// else. On raw sockets one socket serves them all; on datagram sockets each has its own; none is left open
// once all have stopped.
std::string runBurst(bool datagram) {
    ScratchNamespace space;
    space.datagramSocketsAllowed = datagram;
    if (auto problem = space.enter(); !problem.empty()) return problem;
    int pingers = 2000;
    // Datagram sockets need one descriptor per pinger, so the soft limit is raised to the hard one
    // and the count is capped with 64 descriptors to spare; a hard limit of 1024 gives 960
    // pingers.
    if (datagram) {  // a descriptor each
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        pingers = static_cast<int>(std::min<rlim_t>(pingers, files.rlim_cur - 64));
    }

    std::vector<std::shared_ptr<EchoRecorder>> recorders;
    std::vector<std::shared_ptr<EchoPinger>> running;
    for (int i = 0; i < pingers; ++i) {
        recorders.push_back(std::make_shared<EchoRecorder>());
        // A 30 s timeout and a 600 s period mean one request each during the test.
        running.push_back(makePinger("127.0.0.1", recorders.back(), 30.0, 600.0));
        running.back()->setup(recorders.back()->completion());
    }
    // Every setup is started before any is awaited, so the setups overlap.
    for (int i = 0; i < pingers; ++i) {
        if (!recorders[i]->waitForSetup(30s) || !recorders[i]->setupAnswer().success) return "a set-up failed";
        running[i]->startPinging();
    }
    // One 60 s deadline is shared by all the recorders, so the loop cannot wait 60 s per pinger.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int answered = 0, other = 0;
    for (const auto& recorder : recorders) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        recorder->waitFor([](const auto& r) { return countOf(r, Kind::Reply) + countOf(r, Kind::Timeout) > 0; },
                          std::max(left, 0ms));
        const auto reports = recorder->reports();
        // The comparison is true or false and adds 1 or 0, so a pinger with two replies does not
        // count.
        answered += countOf(reports, Kind::Reply) == 1;
        other += countOf(reports, Kind::Unexpected) + countOf(reports, Kind::Timeout) + countOf(reports, Kind::Fail);
    }
    std::string problems;
    if (answered != pingers)
        problems += std::to_string(answered) + " of " + std::to_string(pingers) + " pingers answered\n";
    if (other != 0) problems += std::to_string(other) + " unexpected replies, time-outs or failures\n";
    const char* table = datagram ? "icmp" : "raw";
    const int listed = ScratchNamespace::socketsListed(table);
    // Raw sockets: one socket serves every pinger; datagram sockets: one per pinger.
    if (listed != (datagram ? pingers : 1))
        problems += std::to_string(listed) + " sockets listed in " + table + " while pinging\n";

    // Weak pointers watch every pinger after the vector that owns them is cleared.
    std::vector<std::weak_ptr<EchoPinger>> released(running.begin(), running.end());
    for (const auto& pinger : running) pinger->stop();
    running.clear();
    // Waits up to 1000 times 10 ms, about 10 s, for every pinger to be released.
    for (int i = 0; i < 1000 && std::any_of(released.begin(), released.end(), [](auto& w) { return !w.expired(); });
         ++i)
        std::this_thread::sleep_for(10ms);
    if (std::any_of(released.begin(), released.end(), [](auto& w) { return !w.expired(); }))
        problems += "a pinger was never released\n";
    // Closed where it is read, just after its last pinger let go.
    for (int i = 0; i < 500 && ScratchNamespace::socketsListed(table) != 0; ++i) std::this_thread::sleep_for(10ms);
    // Any socket still listed after the roughly 5 s wait counts as left open.
    if (const int left = ScratchNamespace::socketsListed(table); left != 0)
        problems += std::to_string(left) + " sockets left open once every pinger stopped\n";
    return problems;
}

TEST(EchoPinger, ABurstOfPingersIsAnsweredInFullAndLeavesNoSocketOpen) { expectNoProblemsOnEitherSocketKind(runBurst); }

}  // namespace
