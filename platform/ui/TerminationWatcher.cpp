#include "platform/ui/TerminationWatcher.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace quenlet {
namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void TerminationWatcher::blockSignals() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationWatcher::TerminationWatcher(std::function<void()> requestStop, std::chrono::milliseconds grace,
                                       int exitStatus)
    : requestStop_(std::move(requestStop)), grace_(grace), exitStatus_(exitStatus), thread_([this] { watch(); }) {}

TerminationWatcher::~TerminationWatcher() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    finishedChanged_.notify_all();
    thread_.join();
}

void TerminationWatcher::watch() {
    const sigset_t set = terminationSignals();
    // Waits in short slices so that the end of an orderly run, which sends no signal, is seen promptly.
    const timespec slice{0, 100'000'000};
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
        }
        const int signal = sigtimedwait(&set, nullptr, &slice);
        if (signal < 0) continue;  // the slice ended (EAGAIN) or a handler ran (EINTR)
        requestStop_();
        std::unique_lock lock(mutex_);
        if (finishedChanged_.wait_for(lock, grace_, [this] { return finished_; })) return;
        // The orderly stop did not finish in time (a script that never returns, say): end the process here,
        // without running exit-time destructors under threads that are still busy.
        // Written directly: a lock that a stuck thread holds must not keep the process alive.
        static const char kNote[] = "quenlet: the orderly stop did not finish in time; exiting now\n";
        std::fflush(stdout);
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kNote, sizeof kNote - 1);
        std::fflush(stderr);
        _exit(exitStatus_);
    }
}

}  // namespace quenlet
