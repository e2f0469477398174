#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quenlet {

// A serial queue: tasks run one at a time, in the order they were queued. The main queue runs on the
// process's main thread (an io_context that Application::run or a test drives); every other queue is a
// strand over the shared worker pool.
class Queue : public std::enable_shared_from_this<Queue> {
public:
    using Task = std::function<void()>;

    static std::shared_ptr<Queue> main();
    static std::shared_ptr<Queue> serial(std::string label);

    static asio::io_context& mainContext();
    // The worker and I/O pool; sockets and serial queues take strands of it.
    static asio::thread_pool& pool();

    void async(Task task);
    void after(std::chrono::steady_clock::duration delay, Task task);
    // Runs the task on the queue and waits for it. Never call it from the queue itself.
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

    // Runs `context` until it stops, staying awake for a moment after each piece of work before it sleeps:
    // in a busy exchange the next task usually follows within microseconds, and a sleeping thread costs a
    // wake-up for each one. For the threads that own a context (the main loop, the script thread).
    static void runAttentively(asio::io_context& context);

    Queue(std::string label, asio::any_io_executor executor);

private:
    Task wrap(Task task);

    std::string label_;
    asio::any_io_executor executor_;
};

}  // namespace quenlet
