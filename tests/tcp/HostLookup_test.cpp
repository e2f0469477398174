#include "platform/socket/HostLookup.h"

#include "platform/socket/TcpDialer.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace quenlet;
using namespace std::chrono_literals;

namespace quenlet {

std::ostream& operator<<(std::ostream& out, const HostLookup::Threads& t) {
    return out << "{workers " << t.workers << ", abandoned " << t.abandoned << ", waiting " << t.waiting << "}";
}

}  // namespace quenlet

namespace {

// Stands in for getaddrinfo: every name waits at the gate until the test opens it. Notes the names asked
// and how many threads were inside at once.
class Gate {
public:
    std::error_code resolve(const std::string& host, std::uint16_t port, HostLookup::Endpoints& endpoints) {
        std::unique_lock lock(mutex_);
        asked_.push_back(host);
        mostInside_ = std::max(mostInside_, ++inside_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --inside_;
        endpoints.emplace_back(asio::ip::make_address("127.0.0.1"), port);
        return {};
    }

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    bool waitAsked(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return asked_.size() >= count; });
    }

    bool wasAsked(const std::string& host) {
        std::lock_guard lock(mutex_);
        return std::find(asked_.begin(), asked_.end(), host) != asked_.end();
    }

    std::size_t mostInside() {
        std::lock_guard lock(mutex_);
        return mostInside_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<std::string> asked_;
    std::size_t inside_ = 0;
    std::size_t mostInside_ = 0;
};

struct Answer {
    std::string host;
    std::error_code ec;
    HostLookup::Endpoints endpoints;
};

class HostLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        HostLookup::resolveWithForTesting(
            [gate = gate](const std::string& host, std::uint16_t port, HostLookup::Endpoints& endpoints) {
                return gate->resolve(host, port, endpoints);
            });
    }

    // Every thread is out of the gate before the next test.
    void TearDown() override {
        HostLookup::failThreadStartsForTesting(0);
        gate->open();
        EXPECT_TRUE(pumpUntil([] { return HostLookup::threads() == HostLookup::Threads{}; }));
        HostLookup::resolveWithForTesting({});
    }

    std::shared_ptr<HostLookup> start(const std::string& host) {
        return HostLookup::start(host, 80, context.get_executor(),
                                 [this, host](std::error_code ec, HostLookup::Endpoints endpoints) {
                                     answers.push_back({host, ec, std::move(endpoints)});
                                 });
    }

    // Starts a full set of workers, each held at the gate.
    std::vector<std::shared_ptr<HostLookup>> fillWorkers(const std::string& prefix) {
        std::vector<std::shared_ptr<HostLookup>> busy;
        for (std::size_t i = 0; i < HostLookup::maxWorkers; ++i) busy.push_back(start(prefix + std::to_string(i)));
        return busy;
    }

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

    bool answered(const std::string& host) const {
        return std::any_of(answers.begin(), answers.end(), [&](const Answer& a) { return a.host == host; });
    }

    asio::io_context context;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::vector<Answer> answers;
};

TEST_F(HostLookupTest, ACancelledWaitingLookupNeverRunsAndNeverAnswers) {
    const auto busy = fillWorkers("busy-");
    ASSERT_TRUE(gate->waitAsked(HostLookup::maxWorkers));
    const auto dropped = start("dropped");
    EXPECT_EQ(HostLookup::threads(), (HostLookup::Threads{HostLookup::maxWorkers, 0, 1}));

    dropped->cancel();
    EXPECT_EQ(HostLookup::threads(), (HostLookup::Threads{HostLookup::maxWorkers, 0, 0}));
    gate->open();
    ASSERT_TRUE(pumpUntil([&] { return HostLookup::threads() == HostLookup::Threads{}; }));
    EXPECT_EQ(answers.size(), HostLookup::maxWorkers);
    EXPECT_FALSE(gate->wasAsked("dropped"));
    EXPECT_FALSE(answered("dropped"));
}

TEST_F(HostLookupTest, ACancelledRunningLookupGivesItsPlaceToAWaitingOneAtOnce) {
    const auto busy = fillWorkers("busy-");
    ASSERT_TRUE(gate->waitAsked(HostLookup::maxWorkers));
    const auto next = start("next");

    busy[0]->cancel();
    // "next" runs while the cancelled name is still inside the resolver.
    ASSERT_TRUE(gate->waitAsked(HostLookup::maxWorkers + 1));
    EXPECT_TRUE(gate->wasAsked("next"));
    EXPECT_EQ(HostLookup::threads(), (HostLookup::Threads{HostLookup::maxWorkers, 1, 0}));

    gate->open();
    ASSERT_TRUE(pumpUntil([&] { return HostLookup::threads() == HostLookup::Threads{}; }));
    EXPECT_TRUE(answered("next"));
    EXPECT_FALSE(answered("busy-0"));
    EXPECT_EQ(answers.size(), HostLookup::maxWorkers);
}

TEST_F(HostLookupTest, CancellingInALoopNeverMakesMoreThreadsThanTheBound) {
    std::size_t rounds = 0;
    while (HostLookup::threads().abandoned + HostLookup::maxWorkers <= HostLookup::maxThreads) {
        for (const auto& lookup : fillWorkers("round-" + std::to_string(rounds) + "-")) {
            ASSERT_TRUE(gate->waitAsked((rounds + 1) * HostLookup::maxWorkers));
            lookup->cancel();
        }
        ++rounds;
    }
    EXPECT_EQ(HostLookup::threads(), (HostLookup::Threads{0, HostLookup::maxThreads, 0}));

    // Past the bound a look-up waits, and the first thread out of the gate serves it.
    const auto late = start("late");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(HostLookup::threads(), (HostLookup::Threads{0, HostLookup::maxThreads, 1}));
    EXPECT_FALSE(gate->wasAsked("late"));
    EXPECT_EQ(gate->mostInside(), HostLookup::maxThreads);

    gate->open();
    ASSERT_TRUE(pumpUntil([&] { return answered("late"); }));
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ec);
    EXPECT_LE(gate->mostInside(), HostLookup::maxThreads);
}

TEST_F(HostLookupTest, AWorkerThatCannotStartIsUndoneAndItsLookupAnswersWithTheError) {
    gate->open();
    HostLookup::failThreadStartsForTesting(1);
    const auto failed = start("failed");  // does not throw
    EXPECT_TRUE(answers.empty()) << "answered inside start";
    EXPECT_EQ(HostLookup::threads(), HostLookup::Threads{});

    ASSERT_TRUE(pumpUntil([&] { return answered("failed"); }));
    EXPECT_EQ(answers[0].ec, std::error_code(EAGAIN, std::system_category()));
    EXPECT_TRUE(answers[0].endpoints.empty());
    EXPECT_FALSE(gate->wasAsked("failed"));

    // The place was given back: the next look-up gets a worker.
    const auto later = start("later");
    ASSERT_TRUE(pumpUntil([&] { return answered("later"); }));
    EXPECT_FALSE(answers[1].ec);
    ASSERT_EQ(answers[1].endpoints.size(), 1u);
    EXPECT_EQ(answers[1].endpoints[0].port(), 80);
}

TEST_F(HostLookupTest, AWorkerThatCannotStartLeavesItsLookupToARunningWorker) {
    const auto busy = start("busy");
    ASSERT_TRUE(gate->waitAsked(1));
    HostLookup::failThreadStartsForTesting(1);
    const auto queued = start("queued");
    EXPECT_EQ(HostLookup::threads(), (HostLookup::Threads{1, 0, 1}));

    gate->open();
    ASSERT_TRUE(pumpUntil([&] { return answers.size() == 2; }));
    for (const auto& answer : answers) EXPECT_FALSE(answer.ec) << answer.host;
    EXPECT_TRUE(answered("queued"));
}

TEST_F(HostLookupTest, ACancelledDialerDropsItsLookupWhetherWaitingOrRunning) {
    int outcomes = 0;
    auto dialer = [&] {
        return std::make_shared<TcpDialer>(context.get_executor(), std::nullopt,
                                           TcpDialer::Handlers{
                                               .connected = [&](asio::ip::tcp::socket) { ++outcomes; },
                                               .failed = [&](Error) { ++outcomes; },
                                           });
    };
    const auto running = dialer();
    running->dial("running.dialer", 80);
    ASSERT_TRUE(gate->waitAsked(1));
    const auto busy = fillWorkers("busy-");
    ASSERT_TRUE(gate->waitAsked(HostLookup::maxWorkers));
    const auto waiting = dialer();
    waiting->dial("waiting.dialer", 80);
    EXPECT_EQ(HostLookup::threads(), (HostLookup::Threads{HostLookup::maxWorkers, 0, 2}));

    waiting->cancel();
    EXPECT_EQ(HostLookup::threads(), (HostLookup::Threads{HostLookup::maxWorkers, 0, 1}));
    running->cancel();  // its place goes to the last busy look-up
    ASSERT_TRUE(gate->waitAsked(HostLookup::maxWorkers + 1));
    EXPECT_EQ(HostLookup::threads(), (HostLookup::Threads{HostLookup::maxWorkers, 1, 0}));

    gate->open();
    ASSERT_TRUE(pumpUntil([&] { return HostLookup::threads() == HostLookup::Threads{}; }));
    EXPECT_EQ(outcomes, 0);
    EXPECT_FALSE(gate->wasAsked("waiting.dialer"));
    EXPECT_EQ(answers.size(), HostLookup::maxWorkers);
}

}  // namespace
