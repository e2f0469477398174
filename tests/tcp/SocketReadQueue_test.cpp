/*
 * Tests SocketReadQueue through push, pop, front, size, entries, empty and clear. A table of cases
 * applies its steps to a fresh queue each time. Each case then checks that pops come back oldest
 * first and that front always names what the next pop returns. It also checks that consecutive
 * pushes of one tag share a single entry while size still counts every read.
 */
#include "platform/socket/SocketReadQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quenlet;

namespace {

// Each case pushes tags ('+' then a tag) and pops ('-') and checks what the pops answered and the cost.
TEST(SocketReadQueue, ServesOldestFirstAndKeepsRunsOfOneTagAsOneEntry) {
    // popped lists the pops' answers; size is the reads still queued; entries is the runs of equal
    // tags left.
    struct Case {
        std::vector<std::string> steps;
        std::vector<long> popped;
        std::uint64_t size;
        std::size_t entries;
    };
    // For "+1 +2 +1 - -", the pops give 1 then 2 and one read under tag 1 remains: size 1, entries
    // 1. In the last case, two -3 pushes merge and 0 starts a new entry; one pop leaves size 2 and
    // entries 2.
    const Case cases[] = {
        {{}, {}, 0, 0},
        {{"+7", "+7", "+7"}, {}, 3, 1},
        {{"+7", "+7", "-", "+7"}, {7}, 2, 1},
        {{"+1", "+2", "+1"}, {}, 3, 3},
        {{"+1", "+2", "+1", "-", "-"}, {1, 2}, 1, 1},
        {{"+1", "+1", "+2", "-", "-", "-"}, {1, 1, 2}, 0, 0},
        {{"+-3", "+-3", "+0", "-"}, {-3}, 2, 2},
    };
    for (const auto& c : cases) {
        SocketReadQueue queue;
        std::vector<long> popped;
        std::string trace;
        for (const auto& step : c.steps) {
            trace += step + " ";
            if (step == "-") {
                const auto oldest = queue.front();
                popped.push_back(queue.pop());
                EXPECT_EQ(oldest, popped.back());
            } else {
                // substr(1) drops the '+', and stol accepts the sign, so "+-3" pushes -3.
                queue.push(std::stol(step.substr(1)));
            }
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(popped, c.popped);
        EXPECT_EQ(queue.size(), c.size);
        EXPECT_EQ(queue.entries(), c.entries);
        // empty() must agree with a size of zero.
        EXPECT_EQ(queue.empty(), c.size == 0);
    }
}

TEST(SocketReadQueue, AMillionReadsUnderOneTagCostOneEntry) {
    SocketReadQueue queue;
    for (int i = 0; i < 1'000'000; ++i) queue.push(42);
    EXPECT_EQ(queue.size(), 1'000'000u);
    EXPECT_EQ(queue.entries(), 1u);
    EXPECT_EQ(queue.front(), 42);
    queue.clear();
    EXPECT_TRUE(queue.empty());
    // front() on an empty queue answers nullopt rather than a tag.
    EXPECT_EQ(queue.front(), std::nullopt);
}

}  // namespace
