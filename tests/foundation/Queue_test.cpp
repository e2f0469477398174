#include "platform/foundation/Queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace quenlet;
using namespace std::chrono_literals;

TEST(Queue, SerialQueueRunsTasksOneAtATimeInOrder) {
    auto queue = Queue::serial("test");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        queue->async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    queue->sync([] {});
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(Queue, IsCurrentOnlyInsideItsOwnTasks) {
    auto a = Queue::serial("a");
    auto b = Queue::serial("b");
    bool aInA = false, bInA = true;
    a->sync([&] {
        aInA = a->isCurrent();
        bInA = b->isCurrent();
    });
    EXPECT_TRUE(aInA);
    EXPECT_FALSE(bInA);
    EXPECT_FALSE(a->isCurrent());
}

TEST(Queue, MainQueueRunsOnTheDrivingThreadAndAfterWaits) {
    const auto driver = std::this_thread::get_id();
    std::thread::id ranOn;
    bool ran = false;
    const auto start = std::chrono::steady_clock::now();
    Queue::main()->after(50ms, [&] {
        ranOn = std::this_thread::get_id();
        ran = Queue::main()->isCurrent();
    });
    ASSERT_TRUE(Queue::runMainUntil([&] { return ran; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(ranOn, driver);
}

// sync from the queue itself, and the main queue's from the main thread, run inline: waiting there could
// only hang, since nothing else runs those tasks.
TEST(Queue, SyncRunsInlineOnItsOwnQueueAndForTheMainQueueOnTheMainThread) {
    auto serial = Queue::serial("inline");
    bool nestedRan = false, nestedWasCurrent = false;
    serial->sync([&] {
        serial->sync([&] {
            nestedRan = true;
            nestedWasCurrent = serial->isCurrent();
        });
    });
    EXPECT_TRUE(nestedRan);
    EXPECT_TRUE(nestedWasCurrent);

    ASSERT_TRUE(Queue::isMainThread());
    std::thread::id ranOn;
    bool mainWasCurrent = false;
    Queue::main()->sync([&] {
        ranOn = std::this_thread::get_id();
        mainWasCurrent = Queue::main()->isCurrent();
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id()) << "ran inline, without anyone driving the loop";
    EXPECT_TRUE(mainWasCurrent);
}

// What tests that show "nothing else happens" rely on: work spaced closer than `quiet` is waited out, and a
// loop that never rests is not reported as settled.
TEST(Queue, RunMainUntilIdleReturnsOnlyOnceTheMainLoopHasSettled) {
    constexpr auto quiet = 200ms;
    bool posted = false, timed = false;
    Queue::main()->async([&] { posted = true; });
    Queue::main()->after(10ms, [&] { timed = true; });
    EXPECT_TRUE(Queue::runMainUntilIdle(quiet, 5s));
    EXPECT_TRUE(posted);
    EXPECT_TRUE(timed);

    // The chain lasts longer than `quiet`, its gaps are far shorter.
    int links = 0;
    std::function<void()> link = [&] {
        if (++links < 30) Queue::main()->after(10ms, link);
    };
    Queue::main()->async(link);
    EXPECT_TRUE(Queue::runMainUntilIdle(quiet, 5s));
    EXPECT_EQ(links, 30);

    bool forever = true;
    std::function<void()> again = [&] {
        if (forever) Queue::main()->async(again);
    };
    Queue::main()->async(again);
    EXPECT_FALSE(Queue::runMainUntilIdle(quiet, 500ms));
    forever = false;
    EXPECT_TRUE(Queue::runMainUntilIdle(quiet, 5s));
}
