#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quenlet {

// Makes SIGINT and SIGTERM end the process within a bounded time, whatever the other threads are doing
// (a script that never returns, a loop that is busy). The signals are blocked in every thread, and one
// thread of its own waits for them: on the first it asks for an orderly stop; if the process has not
// finished that within `grace`, it exits anyway, with the status an orderly stop gives. It relies on no
// other thread being responsive.
class TerminationWatcher {
public:
    // Blocks the two signals in the calling thread; threads made afterwards inherit the mask. Call it
    // before any other thread starts.
    static void blockSignals();

    TerminationWatcher(std::function<void()> requestStop, std::chrono::milliseconds grace, int exitStatus);
    // The orderly stop has finished (or none was asked for): stop watching.
    ~TerminationWatcher();
    TerminationWatcher(const TerminationWatcher&) = delete;
    TerminationWatcher& operator=(const TerminationWatcher&) = delete;

private:
    void watch();

    std::function<void()> requestStop_;
    std::chrono::milliseconds grace_;
    int exitStatus_;
    std::mutex mutex_;
    std::condition_variable finishedChanged_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace quenlet
