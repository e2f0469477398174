#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace quenlet {

// A serial queue: tasks run one at a time, in the order they were queued. The main queue runs on the
// process's main thread: one io_context (the main loop, which Application::run or a test drives) that also
// runs the script, its timers and the main-queue modules. Every other queue is a strand over the shared
// worker pool.
class Queue : public std::enable_shared_from_this<Queue> {
public:
    using Task = std::function<void()>;

    static std::shared_ptr<Queue> main();
    static std::shared_ptr<Queue> serial(std::string label);

    static asio::io_context& mainContext();
    // The worker and I/O pool; sockets and serial queues take strands of it.
    static asio::thread_pool& pool();

    // Queues `task` (any callable, moved in): it goes to the executor as it is, with no std::function around it.
    template <class Fn>
    void async(Fn&& task) {
        if (context_)
            asio::post(*context_, wrap(std::forward<Fn>(task)));
        else
            asio::post(executor_, wrap(std::forward<Fn>(task)));
    }
    void after(std::chrono::steady_clock::duration delay, Task task);
    // Runs the task on the queue and waits for it. Runs it inline, ahead of what is queued, when called from
    // the queue itself and, for the main queue, anywhere on the main thread: only that thread runs the main
    // queue, so waiting there could never end.
    void sync(Task task);
    bool isCurrent() const;

    const std::string& label() const { return label_; }
    const asio::any_io_executor& executor() const { return executor_; }

    // Stops the worker pool and joins its threads; work not started is dropped. For the end of the process,
    // before static state that workers use is destroyed. Idempotent.
    static void stopWorkers();
    // True on the thread that drives the main queue (the one that first made it).
    static bool isMainThread();

    // Drives the main queue from the calling thread (tests; the main loop uses mainContext() directly).
    static bool runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    static void runMainFor(std::chrono::milliseconds duration);
    // Runs the main queue until no handler has run for `quiet`: nothing posted, no timer due and no I/O
    // completed in that span. False when it never settles within `timeout`. `quiet` is there because I/O from
    // a peer on another thread completes through the kernel, not as a handler that is already queued.
    [[nodiscard]] static bool runMainUntilIdle(std::chrono::milliseconds quiet = std::chrono::milliseconds(20),
                                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

    Queue(std::string label, asio::any_io_executor executor);

private:
    // Marks the calling thread as running a task of `queue` for its lifetime (restored also when the task
    // throws: an exit request leaves the loop that way).
    class Current {
    public:
        explicit Current(const Queue* queue);
        ~Current();
        Current(const Current&) = delete;
        Current& operator=(const Current&) = delete;

    private:
        const Queue* previous_;
    };

    // The task as it runs on the queue: marked as the queue's, and keeping the queue alive until it has run.
    template <class Fn>
    auto wrap(Fn&& task) {
        return [this, keep = shared_from_this(), task = std::decay_t<Fn>(std::forward<Fn>(task))]() mutable {
            Current current(this);
            task();
        };
    }

    std::string label_;
    asio::any_io_executor executor_;
    // The main queue's loop: posted to directly, which spares the type-erased executor an allocation per task.
    asio::io_context* context_ = nullptr;
};

}  // namespace quenlet
