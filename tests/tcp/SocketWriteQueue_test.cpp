#include "platform/socket/SocketWriteQueue.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include <cstdint>
#include <atomic>
#include <numeric>
#include <optional>
#include <thread>
#include <string>
#include <vector>

using namespace quenlet;
using asio::ip::tcp;

namespace {

std::vector<std::uint8_t> block(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) & 0xff);
    return out;
}

std::string render(const std::vector<long>& tags) {
    std::string out;
    for (const long tag : tags) out += std::to_string(tag) + " ";
    return out;
}

std::vector<long> takeAllWritten(SocketWriteQueue& queue) {
    std::vector<long> tags;
    while (const auto tag = queue.takeWritten()) tags.push_back(*tag);
    return tags;
}

// A loopback connection whose receiving side reads nothing until asked and whose buffers are small, so a
// large send goes out only in part.
struct CloggedPair {
    CloggedPair() {
        tcp::acceptor acceptor(context);
        const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(where.protocol());
        acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
        acceptor.bind(where);
        acceptor.listen();
        sender.open(where.protocol());
        sender.set_option(asio::socket_base::send_buffer_size(4096));
        sender.connect(acceptor.local_endpoint());
        acceptor.accept(receiver);
    }

    // Everything that has arrived so far.
    std::vector<std::uint8_t> drain() {
        std::vector<std::uint8_t> out;
        std::vector<std::uint8_t> chunk(64 * 1024);
        receiver.non_blocking(true);
        std::error_code ec;
        while (true) {
            const std::size_t n = receiver.read_some(asio::buffer(chunk), ec);
            if (ec) break;
            out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return out;
    }

    asio::io_context context;
    tcp::socket sender{context};
    tcp::socket receiver{context};
};

// Each case queues writes of the given sizes and sends what the kernel takes at once. Whatever the kernel
// took, the peer's bytes followed by what stays gathered are exactly the writes in order; and no write
// counts as out before the owner completes the gathered ones.
TEST(SocketWriteQueue, APartialGatheredSendLeavesExactlyTheUnsentRest) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        bool allAtOnce;
    };
    const Case cases[] = {
        {"a few small writes go at once", {1, 5, 300}, true},
        {"one write larger than the buffers", {2 * 1024 * 1024}, false},
        {"small writes ahead of a large one", {10, 20, 30, 200 * 1024}, false},
        {"many mid-sized writes", std::vector<std::size_t>(40, 6000), false},
        {"a large write ahead of small ones", {200 * 1024, 7, 9}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloggedPair pair;
        SocketWriteQueue queue(64 * 1024 * 1024);
        std::vector<std::uint8_t> expected;
        long tag = 100;
        for (const std::size_t size : c.sizes) {
            auto data = block(size, static_cast<unsigned>(tag));
            expected.insert(expected.end(), data.begin(), data.end());
            ASSERT_EQ(queue.push(std::move(data), tag++), SocketWriteQueue::Push::Queued);
        }
        const std::size_t bytes = queue.gather(64);
        const std::size_t count = queue.gatheredCount();
        ASSERT_EQ(bytes, expected.size());
        ASSERT_EQ(count, c.sizes.size());

        EXPECT_EQ(queue.sendNow(pair.sender, bytes), c.allAtOnce);
        std::vector<std::uint8_t> arrived = pair.drain();
        // What went out is taken off the front of the gathered buffers: the rest picks up where it stopped.
        std::vector<std::uint8_t> rest;
        for (const auto& buffer : queue.gathered()) {
            const auto* begin = static_cast<const std::uint8_t*>(buffer.data());
            rest.insert(rest.end(), begin, begin + buffer.size());
        }
        if (c.allAtOnce) {
            EXPECT_EQ(arrived.size(), expected.size());
        } else {
            EXPECT_LT(arrived.size(), expected.size());
            EXPECT_FALSE(rest.empty());
            EXPECT_GT(queue.gathered().front().size(), 0u);
            arrived.insert(arrived.end(), rest.begin(), rest.end());
        }
        EXPECT_TRUE(arrived == expected) << "the bytes sent and the bytes left differ from the writes";

        // A send that went only in part completes nothing; the owner completes the writes once all is out.
        EXPECT_EQ(queue.takeWritten(), std::nullopt);
        EXPECT_EQ(queue.size(), c.sizes.size());
        queue.complete(count);
        std::vector<long> tags(c.sizes.size());
        std::iota(tags.begin(), tags.end(), 100L);
        EXPECT_EQ(render(takeAllWritten(queue)), render(tags));
        EXPECT_TRUE(queue.empty());
    }
}

// A gathered send takes at most `limit` writes, and stops before a write that would take it past its byte
// bound, unless that write is the first.
TEST(SocketWriteQueue, GatheringStopsAtTheCountAndTheByteBound) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        std::size_t limit;
        std::size_t count;
    };
    const Case cases[] = {
        {"fewer writes than the limit", {10, 10, 10}, 64, 3},
        {"the limit", {10, 10, 10, 10}, 2, 2},
        {"a first write past the byte bound goes alone", {1024 * 1024, 10}, 64, 1},
        {"a write that would pass the byte bound waits", {200 * 1024, 100 * 1024, 10}, 64, 1},
        {"writes up to the byte bound go together", {128 * 1024, 128 * 1024, 10}, 64, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketWriteQueue queue(64 * 1024 * 1024);
        long tag = 0;
        for (const std::size_t size : c.sizes)
            ASSERT_EQ(queue.push(block(size, 1), tag++), SocketWriteQueue::Push::Queued);
        const std::size_t bytes = queue.gather(c.limit);
        EXPECT_EQ(queue.gatheredCount(), c.count);
        EXPECT_EQ(queue.gathered().size(), c.count);
        EXPECT_EQ(bytes, std::accumulate(c.sizes.begin(), c.sizes.begin() + static_cast<std::ptrdiff_t>(c.count),
                                         std::size_t{0}));
    }
}

// Each step pushes ('+' and a size), completes the oldest writes ('c' and a count) or drops the writes not
// out ('x'); a push answers whether it fit under the bound of 100 bytes.
TEST(SocketWriteQueue, QueuedBytesStayWithinTheBound) {
    struct Case {
        std::vector<std::string> steps;
        std::string answers;  // one letter per push: y accepted, n refused
        std::vector<long> written;
    };
    const Case cases[] = {
        {{"+100"}, "y", {}},
        {{"+101"}, "n", {}},
        {{"+60", "+40", "+1"}, "yyn", {}},
        {{"+60", "+41", "+40"}, "yny", {}},
        {{"+60", "+40", "c1", "+60", "+1"}, "yyyn", {0}},
        {{"+60", "+40", "c2", "+100"}, "yyy", {0, 1}},
        {{"+60", "+40", "c1", "x", "+100"}, "yyy", {0}},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& step : c.steps) trace += step + " ";
        SCOPED_TRACE(trace);
        SocketWriteQueue queue(100);
        std::string answers;
        long tag = 0;
        for (const auto& step : c.steps) {
            const auto amount = step.size() > 1 ? std::stoul(step.substr(1)) : 0;
            if (step[0] == '+') {
                answers += queue.push(block(amount, 3), tag) == SocketWriteQueue::Push::Queued ? 'y' : 'n';
                ++tag;
            } else if (step[0] == 'c') {
                queue.gather(amount);
                queue.complete(amount);
            } else {
                queue.clear();
            }
        }
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(render(takeAllWritten(queue)), render(c.written));
    }
}

// Lowers the process-wide bound for one test to what is held now plus `room`, and gives it back.
class ProcessRoom {
public:
    explicit ProcessRoom(std::size_t room) : before_(SocketWriteQueue::processQueuedBytes()) {
        SocketWriteQueue::setProcessBoundForTesting(before_ + room);
    }
    ~ProcessRoom() { SocketWriteQueue::setProcessBoundForTesting(0); }
    ProcessRoom(const ProcessRoom&) = delete;
    ProcessRoom& operator=(const ProcessRoom&) = delete;
    // The bytes all queues hold beyond what they held when the test began.
    std::size_t held() const { return SocketWriteQueue::processQueuedBytes() - before_; }

private:
    std::size_t before_;
};

// Two queues, each allowed far more on its own, share a process-wide room of 100 bytes. Each step pushes
// ('a' or 'b', '+' and a size), completes the oldest write of a queue ('c'), drops a queue's writes ('x'),
// or lets a queue go with what it holds ('-'); a push answers y (queued), n (over the queue's own bound) or
// p (over the process's), and every step leaves the count of held bytes shown.
TEST(SocketWriteQueue, AllQueuesTogetherStayWithinTheProcessBoundAndGiveBackEveryByte) {
    using Push = SocketWriteQueue::Push;
    struct Case {
        std::vector<std::string> steps;
        std::string answers;
        std::vector<std::size_t> held;  // after each step
    };
    const Case cases[] = {
        {{"a+60", "b+50", "b+40", "b+1"}, "ypyp", {60, 60, 100, 100}},
        {{"a+60", "b+40", "ac", "b+60", "a+1"}, "yyyp", {60, 100, 40, 100, 100}},
        {{"a+60", "b+40", "bx", "a+40", "b+1"}, "yyyp", {60, 100, 60, 100, 100}},
        {{"a+60", "b+40", "a-", "b+60", "b-"}, "yyy", {60, 100, 40, 100, 0}},
        {{"a+300", "a+100", "b+101"}, "nyp", {0, 100, 100}},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& step : c.steps) trace += step + " ";
        SCOPED_TRACE(trace);
        const ProcessRoom room(100);
        std::optional<SocketWriteQueue> queues[2];
        queues[0].emplace(200);
        queues[1].emplace(200);
        std::string answers;
        std::vector<std::size_t> held;
        long tag = 0;
        for (const auto& step : c.steps) {
            auto& queue = queues[step[0] - 'a'];
            if (step[1] == '+') {
                const auto pushed = queue->push(block(std::stoul(step.substr(2)), 5), tag++);
                answers += pushed == Push::Queued ? 'y' : pushed == Push::OverQueueBound ? 'n' : 'p';
            } else if (step[1] == 'c') {
                queue->gather(1);
                queue->complete(1);
            } else if (step[1] == 'x') {
                queue->clear();
            } else {
                queue.reset();
            }
            held.push_back(room.held());
        }
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(held, c.held);
        queues[0].reset();
        queues[1].reset();
        EXPECT_EQ(room.held(), 0u);
    }
}

// Queues on several threads at once: whatever interleaves, the count never passes the bound and comes
// back exactly to where it began.
TEST(SocketWriteQueue, TheProcessCountStaysExactAcrossThreads) {
    const ProcessRoom room(64 * 1024);
    std::atomic<bool> overBound{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&room, &overBound, t] {
            SocketWriteQueue queue(1024 * 1024);
            for (int i = 0; i < 2000; ++i) {
                (void)queue.push(block(1000 + static_cast<std::size_t>(i % 7) * 1000, 1), i);
                if (room.held() > 64 * 1024) overBound = true;
                if (i % 3 == t % 3) {
                    queue.gather(2);
                    queue.complete(queue.gatheredCount());
                }
                if (i % 50 == 0) queue.clear();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overBound);
    EXPECT_EQ(room.held(), 0u);
}

}  // namespace
