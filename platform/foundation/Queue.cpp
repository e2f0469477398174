#include "platform/foundation/Queue.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <future>
#include <thread>

namespace quenlet {
namespace {

thread_local const Queue* tlCurrent = nullptr;

struct MainLoop {
    // The pool is made first so that it outlives the main loop: work still queued here at exit may hold
    // timers and sockets of the pool, and is destroyed with the loop.
    MainLoop() { Queue::pool(); }
    const std::thread::id thread = std::this_thread::get_id();
    // At exit the pool's threads stop first, so nothing posts here while the loop and what is still queued on
    // it are destroyed; the pool's own services go later, with the pool.
    ~MainLoop() {
        Queue::pool().stop();
        Queue::pool().join();
    }

    // One thread runs the loop (others only post to it): a post made from the loop itself then goes to the
    // thread's own queue, with no lock and no wake-up of the reactor.
    asio::io_context context{1};
    // Keeps run() from returning while the main queue is idle.
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
};

MainLoop& mainLoop() {
    static MainLoop loop;
    return loop;
}

}  // namespace

Queue::Queue(std::string label, asio::any_io_executor executor)
    : label_(std::move(label)), executor_(std::move(executor)) {}

std::shared_ptr<Queue> Queue::main() {
    static const auto queue = [] {
        auto made = std::make_shared<Queue>("main", mainLoop().context.get_executor());
        made->context_ = &mainLoop().context;
        return made;
    }();
    return queue;
}

std::shared_ptr<Queue> Queue::serial(std::string label) {
    return std::make_shared<Queue>(std::move(label), asio::make_strand(pool().get_executor()));
}

asio::io_context& Queue::mainContext() { return mainLoop().context; }

asio::thread_pool& Queue::pool() {
    // OpenSSL registers its exit clean-up when it starts; starting it before the pool exists makes that
    // clean-up run after the pool's threads are joined, not under them.
    static const bool cryptoStarted = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
    (void)cryptoStarted;
    static asio::thread_pool workers(std::max(4u, std::thread::hardware_concurrency()));
    return workers;
}

void Queue::stopWorkers() {
    pool().stop();
    pool().join();
}

bool Queue::isMainThread() { return std::this_thread::get_id() == mainLoop().thread; }

Queue::Current::Current(const Queue* queue) : previous_(tlCurrent) { tlCurrent = queue; }

Queue::Current::~Current() { tlCurrent = previous_; }

void Queue::after(std::chrono::steady_clock::duration delay, Task task) {
    auto timer = std::make_shared<asio::steady_timer>(executor_, delay);
    timer->async_wait([timer, run = wrap(std::move(task))](const std::error_code& ec) mutable {
        if (!ec) run();
    });
}

void Queue::sync(Task task) {
    if (isCurrent() || (this == main().get() && isMainThread())) {
        wrap(std::move(task))();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
        task();
        done.set_value();
    });
    finished.wait();
}

bool Queue::isCurrent() const { return tlCurrent == this; }

bool Queue::runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto& context = mainContext();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (context.stopped()) context.restart();
        context.run_one_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
    }
    return true;
}

void Queue::runMainFor(std::chrono::milliseconds duration) {
    auto& context = mainContext();
    if (context.stopped()) context.restart();
    context.run_for(duration);
}

bool Queue::runMainUntilIdle(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
    auto& context = mainContext();
    auto lastRan = std::chrono::steady_clock::now();
    const auto deadline = lastRan + timeout;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastRan >= quiet) return true;
        if (now >= deadline) return false;
        if (context.stopped()) context.restart();
        if (context.run_one_until(std::min(lastRan + quiet, deadline)) > 0) lastRan = std::chrono::steady_clock::now();
    }
}

}  // namespace quenlet
