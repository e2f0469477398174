// A ping run against a scripted echo object: what it hands the echo object, when its window opens and
// closes, what it logs, and that the script is answered at most once.
#include "modules/PingItem.h"

#include "modules/CallbackProbe.h"
#include "support/EchoRecorder.h"
#include "modules/FakeEchoPinger.h"
#include "support/ScratchNamespace.h"
#include "platform/foundation/Queue.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>

using namespace quenlet;
using namespace quenlet::test;
using namespace std::chrono_literals;
using Event = FakeEchoPinger::Event;

namespace {

// Window each fixture run is made with. The window test checks that at least this long passes
// between finishSetup and the stop; other tests wait 3 × kWindow = 450 ms to show nothing further
// happens.
constexpr auto kWindow = 150ms;

class PingItemTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Ends every run: unanswered set-ups are let go and pending delayed stops run, so no run outlives
        // its test.
        for (const auto& echo : echoes_) echo->abandonSetup();
        echoes_.clear();
        // Pumps the main queue, where delayed stops run, until every weak pointer in items_ has
        // expired; otherwise fails after 5 s.
        EXPECT_TRUE(Queue::runMainUntil([&] { return allFreed(); }, 5s)) << "a ping run was never freed";
    }

    std::shared_ptr<PingItem> makeItem(std::chrono::steady_clock::duration window = kWindow) {
        // The factory runs once per run made through it and records each fake in creation order,
        // which echo(index) and echoes_.back() rely on.
        auto item = std::make_shared<PingItem>(window, [this] {
            auto echo = std::make_shared<FakeEchoPinger>();
            echoes_.push_back(echo);
            return echo;
        });
        // Only a weak pointer is kept, so the fixture never extends a run's life and allFreed can
        // see it end.
        items_.push_back(item);
        return item;
    }

    std::shared_ptr<FakeEchoPinger> echo(std::size_t index = 0) { return echoes_.at(index); }

    bool allFreed() const {
        for (const auto& item : items_)
            if (!item.expired()) return false;
        return true;
    }

    // Runs the main queue until the run's delayed stop has released it.
    bool runUntilStopped(const FakeEchoPinger& fake) {
        // Three entries means setup, start and stop: finishSetup(true) gives {setup, start}, and
        // the delayed stop appends the third. A run whose set-up never finished stays at one
        // entry, so this returns false after 5 s.
        return Queue::runMainUntil([&] { return fake.operations().size() == 3; }, 5s);
    }

    LogCapture logs_;
    std::vector<std::shared_ptr<FakeEchoPinger>> echoes_;
    std::vector<std::weak_ptr<PingItem>> items_;
};

TEST_F(PingItemTest, EachEchoEventLogsOneLineWithItsEightCharacterTag) {
    struct Case {
        Event event;
        const char* line;
    };
    // Each tag with its padding spans eight characters, e.g. "REPLY>" plus two spaces. The
    // address, size, error text and 0.250 ms come from FakeEchoPinger::summary and error, and #4
    // from the sequence reported.
    const Case cases[] = {
        {Event::Reply, "REPLY>  #4 127.0.0.1 64 bytes replied in 0.250 ms"},
        {Event::Unexpected, "BREPLY> #4 127.0.0.1 64 bytes unexpected"},
        {Event::Sent, "SENT>   #4 127.0.0.1 64 bytes sent"},
        {Event::Timeout, "TIMOUT> #4 127.0.0.1 64 bytes timed out"},
        {Event::Fail, "FAIL>   No route to host (FakeDomain 65)"},
        {Event::FailToSend, "FSENT>  #4 127.0.0.1 64 bytes not sent, No route to host (FakeDomain 65)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        logs_.clear();
        // A fresh run per case, its set-up never finished; TearDown's abandonSetup lets these runs
        // go.
        auto item = makeItem();
        CallbackProbe answer;
        item->doPing("127.0.0.1", answer.make());
        // Events are logged even though set-up was never answered.
        echoes_.back()->report(c.event, 4);
        EXPECT_EQ(logs_.texts(), std::vector<std::string>{c.line});
        EXPECT_EQ(answer.callCount(), c.event == Event::Reply ? 1 : 0);
    }
}

TEST_F(PingItemTest, AnswersOnceWithTheHostAsGivenAtTheFirstReply) {
    struct Step {
        Event event;
        std::uint16_t sequence;
    };
    struct Case {
        const char* name;
        const char* host;
        std::vector<Step> steps;
        int answers;
        int replyLines;
    };
    // answers is at most 1 in every case, while replyLines counts each reply logged; e.g. three
    // replies give 1 answer and 3 REPLY lines.
    const Case cases[] = {
        {"one reply", "127.0.0.1", {{Event::Sent, 0}, {Event::Reply, 0}}, 1, 1},
        // The answer carries the text the script passed, not the address the reply came from.
        {"a name stays that name", "localhost", {{Event::Sent, 0}, {Event::Reply, 0}}, 1, 1},
        {"several replies", "::1", {{Event::Reply, 0}, {Event::Reply, 1}, {Event::Reply, 2}}, 1, 3},
        {"reply after time-outs",
         "127.0.0.1",
         {{Event::Sent, 0}, {Event::Timeout, 0}, {Event::Sent, 1}, {Event::Timeout, 1}, {Event::Reply, 2}},
         1,
         1},
        {"reply after send failures and a failure",
         "127.0.0.1",
         {{Event::FailToSend, 0}, {Event::Fail, 0}, {Event::FailToSend, 1}, {Event::Reply, 2}},
         1,
         1},
        {"unexpected replies are not replies",
         "127.0.0.1",
         {{Event::Sent, 0}, {Event::Unexpected, 0}, {Event::Unexpected, 9}, {Event::Timeout, 0}},
         0,
         0},
        {"empty host text", "", {{Event::Reply, 0}}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        auto item = makeItem();
        CallbackProbe answer;
        item->doPing(c.host, answer.make());
        // Finishing set-up starts pinging and so schedules the delayed stop that runUntilStopped
        // waits for.
        echoes_.back()->finishSetup(true);
        for (const auto& step : c.steps) echoes_.back()->report(step.event, step.sequence);

        ASSERT_EQ(answer.callCount(), c.answers);
        if (c.answers) {
            // The single answer's arguments: null first, then the host text exactly as passed to
            // doPing.
            EXPECT_EQ(answer.calls()[0], Value::array({nullptr, c.host}));
        }
        EXPECT_EQ(item->hasRunCallback(), c.answers == 1);
        EXPECT_EQ(logs_.countContaining("REPLY>  "), c.replyLines);
        ASSERT_TRUE(runUntilStopped(*echoes_.back()));
        EXPECT_EQ(answer.callCount(), c.answers) << "the delayed stop never answers";
    }
}

TEST_F(PingItemTest, HandsItsEchoObjectTheHostItselfAndTheTimingsThenStartsOnlyAfterSetUp) {
    auto item = makeItem();
    CallbackProbe answer;
    item->doPing("localhost", answer.make());

    const auto fake = echo();
    EXPECT_EQ(item->ping(), fake);
    EXPECT_EQ(fake->host(), "localhost");
    EXPECT_EQ(fake->delegate(), item);
    // These timing values are what the run sets on its echo object before set-up.
    EXPECT_EQ(fake->timeout(), 1.0);
    EXPECT_EQ(fake->pingPeriod(), 0.9);
    EXPECT_EQ(fake->operations(), std::vector<std::string>{"setup"});
    // Two owners: this local pointer and the completion parked in the fake; any reference held by
    // the fake itself would make it three.
    EXPECT_EQ(item.use_count(), 2) << "the set-up completion holds the run; the echo object must not";

    fake->finishSetup(true);
    EXPECT_EQ(fake->operations(), (std::vector<std::string>{"setup", "start"}));

    std::weak_ptr<PingItem> weak = item;
    item.reset();  // the delayed stop alone keeps the run now
    ASSERT_TRUE(runUntilStopped(*fake));
    EXPECT_EQ(fake->operations(), (std::vector<std::string>{"setup", "start", "stop"}));
    EXPECT_EQ(logs_.count("stop it"), 1);
    // Freeing the run also releases the callback, which the next lines check is uncalled.
    EXPECT_TRUE(Queue::runMainUntil([&] { return weak.expired(); }, 5s));
    EXPECT_TRUE(answer.released());
    EXPECT_EQ(answer.callCount(), 0);
}

TEST_F(PingItemTest, WindowOpensWhenPingingStartsNotAtTheCall) {
    auto item = makeItem();
    item->doPing("127.0.0.1", CallbackProbe().make());

    // A slow set-up: nothing stops the run while it lasts, however long.
    Queue::runMainFor(3 * kWindow);
    // Still only setup after 450 ms: the window has not begun while set-up is pending.
    EXPECT_EQ(echo()->operations(), std::vector<std::string>{"setup"});
    EXPECT_EQ(logs_.count("stop it"), 0);

    // Timing starts at finishSetup, so the 450 ms spent in set-up is not counted; had the window
    // begun at doPing, a stop would already have shown up above.
    const auto started = std::chrono::steady_clock::now();
    echo()->finishSetup(true);
    ASSERT_TRUE(runUntilStopped(*echo()));
    EXPECT_GE(std::chrono::steady_clock::now() - started, kWindow);
    EXPECT_EQ(item->ping(), nullptr) << "the delayed stop drops the echo object";
}

TEST_F(PingItemTest, NoReplyNeverAnswersAndReleasesTheCallbackUncalled) {
    CallbackProbe answer;
    std::weak_ptr<PingItem> weak;
    {
        // The item lives only in this block, so afterwards only the run's own machinery holds it.
        auto item = makeItem();
        weak = item;
        item->doPing("127.0.0.1", answer.make());
        echo()->finishSetup(true);
        echo()->report(Event::Sent, 0);
        echo()->report(Event::Timeout, 0);
    }
    ASSERT_TRUE(runUntilStopped(*echo()));
    // The run must end after its stop even though no reply came, taking the unused callback with
    // it.
    EXPECT_TRUE(Queue::runMainUntil([&] { return weak.expired(); }, 5s));
    EXPECT_EQ(answer.callCount(), 0);
    EXPECT_TRUE(answer.released());
    EXPECT_EQ(logs_.count("stop it"), 1);
}

TEST_F(PingItemTest, FailedSetUpLogsOnlyThatAndNeverStops) {
    CallbackProbe answer;
    std::weak_ptr<PingItem> weak;
    {
        auto item = makeItem();
        weak = item;
        item->doPing("127.0.0.1", answer.make());
    }
    echo()->finishSetup(false);
    // Three windows pass with no stop arriving, since no window ever opened.
    Queue::runMainFor(3 * kWindow);

    EXPECT_EQ(logs_.texts(), std::vector<std::string>{"failed to start"}) << "the error itself is not logged";
    EXPECT_EQ(echo()->operations(), std::vector<std::string>{"setup"}) << "neither started nor stopped";
    EXPECT_TRUE(weak.expired()) << "the released completion was the run's last owner";
    EXPECT_TRUE(answer.released());
    EXPECT_EQ(answer.callCount(), 0);
}

TEST_F(PingItemTest, ReplyAfterTheDelayedStopAnswersOnlyIfNoneCameBefore) {
    for (const bool replyBeforeStop : {false, true}) {
        SCOPED_TRACE(replyBeforeStop ? "a reply before the stop" : "no reply before the stop");
        auto item = makeItem();  // kept, as a reply in flight keeps it
        CallbackProbe answer;
        item->doPing("127.0.0.1", answer.make());
        auto fake = echoes_.back();
        fake->finishSetup(true);
        if (replyBeforeStop) fake->report(Event::Reply, 0);
        ASSERT_TRUE(runUntilStopped(*fake));
        // This reply comes after the stop: it answers when it is the first reply and adds nothing
        // when one came before, so both trials end with exactly one call.
        fake->report(Event::Reply, 1);
        EXPECT_EQ(answer.callCount(), 1);
    }
}

TEST_F(PingItemTest, TwoRunsForTheSameHostAreIndependent) {
    auto first = makeItem();
    auto second = makeItem();
    CallbackProbe firstAnswer, secondAnswer;
    first->doPing("127.0.0.1", firstAnswer.make());
    second->doPing("127.0.0.1", secondAnswer.make());
    ASSERT_EQ(echoes_.size(), 2u);
    EXPECT_NE(first->ping(), second->ping());

    echo(0)->finishSetup(true);
    echo(0)->report(Event::Reply, 0);
    echo(0)->report(Event::Reply, 1);
    EXPECT_EQ(firstAnswer.callCount(), 1);
    EXPECT_EQ(secondAnswer.callCount(), 0);
    EXPECT_EQ(echo(1)->operations(), std::vector<std::string>{"setup"}) << "the second run waits for its own set-up";

    ASSERT_TRUE(runUntilStopped(*echo(0)));
    EXPECT_EQ(echo(1)->operations().size(), 1u) << "one run's stop does not stop the other";
    // The second run's window opens only now, so it gets its own stop.
    echo(1)->finishSetup(true);
    echo(1)->report(Event::Reply, 0);
    EXPECT_EQ(secondAnswer.callCount(), 1);
    ASSERT_TRUE(runUntilStopped(*echo(1)));
}

TEST_F(PingItemTest, TwoRepliesOnTwoThreadsAtOnceAnswerOnce) {
    // A second call of a real callback aborts the process, so any lapse of the once-only rule shows; the
    // callback takes a while, so the second reply arrives while the first is still answering.
    for (int trial = 0; trial < 100; ++trial) {
        auto item = makeItem();
        CallbackProbe answer;
        item->doPing("127.0.0.1", answer.make(1ms));
        auto fake = echoes_.back();
        // Both threads block on the latch and leave it together, so their reports race.
        std::latch go(2);
        auto replyOnce = [&](std::uint16_t sequence) {
            go.arrive_and_wait();
            fake->report(Event::Reply, sequence);
        };
        std::thread a(replyOnce, 0), b(replyOnce, 1);
        a.join();
        b.join();
        ASSERT_EQ(answer.callCount(), 1) << "trial " << trial;
        // Set-up never finished in this trial, so its completion is dropped here to let the run
        // go; TearDown waits for all hundred.
        fake->abandonSetup();
    }
}

TEST_F(PingItemTest, RunWithoutHostTextNeverAnswersFromTheMissingText) {
    auto item = makeItem();
    CallbackProbe answer;
    // std::nullopt differs from the empty string: an empty host still answers with "", while a
    // missing one never answers.
    item->doPing(std::nullopt, answer.make());
    EXPECT_EQ(echo()->host(), "") << "no host is handed on, so a real set-up fails";

    // Even an echo object that reports success and a reply gets no answer built from nothing.
    echo()->finishSetup(true);
    echo()->report(Event::Reply, 0);
    EXPECT_EQ(answer.callCount(), 0);
    EXPECT_EQ(logs_.countContaining("REPLY>  "), 1);
    ASSERT_TRUE(runUntilStopped(*echo()));
}

// The same runs over the real echo layer.

struct LiveRun {
    CallbackProbe answer;
    // The fields hold only weak pointers, so the run's own machinery alone decides when it is
    // freed.
    std::weak_ptr<PingItem> item;
    std::weak_ptr<EchoPinger> echo;
};

// Starts a run with the real echo layer and lets it go, as the module does.
LiveRun startLiveRun(std::optional<std::string> host, std::chrono::milliseconds window) {
    LiveRun run;
    // No factory argument: the run builds a real echo object.
    auto item = std::make_shared<PingItem>(window);
    item->doPing(std::move(host), run.answer.make());
    run.item = item;
    // Read right after doPing, while the local item still holds the run; once this function
    // returns, that holder is gone.
    run.echo = item->ping();
    return run;
}

// A run counts as released once the item, its echo object and the callback are all gone.
bool released(const LiveRun& run) { return run.item.expired() && run.echo.expired() && run.answer.released(); }

TEST(PingItemLive, LoopbackAnswersOnceAndTheRunIsFreedAfterItsStop) {
    for (const auto& [host, family] : {std::pair{"127.0.0.1", AF_INET}, std::pair{"::1", AF_INET6}}) {
        SCOPED_TRACE(host);
        // GTEST_SKIP returns from the test, so the remaining family is skipped too when no ICMP
        // socket of this family can be opened.
        if (const auto why = icmpUnavailable(family)) GTEST_SKIP() << "no ICMP socket can be opened here: " << *why;
        LogCapture logs;
        auto run = startLiveRun(host, 300ms);
        // The 300 ms window plus the release must finish within 10 s.
        ASSERT_TRUE(Queue::runMainUntil([&] { return released(run); }, 10s));
        // Answered exactly once, with the host as given, even if more replies came in the window.
        EXPECT_EQ(run.answer.calls(), std::vector<Value>{Value::array({nullptr, host})});
        EXPECT_EQ(logs.count("stop it"), 1);
        EXPECT_GE(logs.countContaining("SENT>   #0 "), 1);
        EXPECT_GE(logs.countContaining("REPLY>  #0 "), 1);
    }
}

TEST(PingItemLive, RunWithoutHostFailsToStartAndIsFreed) {
    LogCapture logs;
    auto run = startLiveRun(std::nullopt, 100ms);
    // A real set-up with no host fails, and the released completion ends the run.
    ASSERT_TRUE(Queue::runMainUntil([&] { return released(run); }, 5s));
    // Keeps pumping well past the 100 ms window, so that any late stop or log line would appear.
    Queue::runMainFor(300ms);
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"failed to start"});
    EXPECT_EQ(run.answer.callCount(), 0);
}

TEST(PingItemLive, SilentHostIsNeverAnsweredAndStoppedAfterTheWindow) {
    if (const auto why = ScratchNamespace::unavailable()) GTEST_SKIP() << *why;
    // The threadsafe style re-executes the test binary for the child rather than forking a process
    // that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ScratchNamespace space;
            space.echoIgnoredV4 = true;
            std::string problems = space.enter();
            if (problems.empty()) {
                // Runs in the child after entering the scratch namespace with echoIgnoredV4 set.
                // Failures are gathered as text, written to stderr and turned into the exit code,
                // which is all that EXPECT_EXIT checks here.
                LogCapture logs;
                // A long 1500 ms window, so the run reaches a time-out before its stop.
                auto run = startLiveRun("127.0.0.1", 1500ms);
                if (!Queue::runMainUntil([&] { return released(run); }, 10s)) problems += "the run was never freed\n";
                if (run.answer.callCount() != 0) problems += "a silent host was answered\n";
                if (logs.count("stop it") != 1) problems += "no single \"stop it\"\n";
                if (logs.countContaining("TIMOUT> ") < 1) problems += "no time-out logged\n";
            }
            std::fputs(problems.c_str(), stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
