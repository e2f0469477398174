/*
 * Implements the scripted echo object. Set-up, start and stop only append their names to a
 * mutex-guarded list, and set-up also parks its completion. The test later answers or drops that
 * completion, and pushes events to the delegate. Completions are taken out under the lock but
 * called or destroyed after it is released. As a result, a completion that calls back into this
 * object, as a start request does, cannot deadlock on the mutex.
 */
#include "modules/FakeEchoPinger.h"

#include <chrono>
#include <utility>

namespace quenlet::test {

void FakeEchoPinger::setup(SetupCompletion completion) {
    std::lock_guard lock(mutex_);
    operations_.push_back("setup");
    completion_ = std::move(completion);
}

void FakeEchoPinger::startPinging() { record("start"); }

void FakeEchoPinger::stop() { record("stop"); }

void FakeEchoPinger::record(std::string operation) {
    std::lock_guard lock(mutex_);
    operations_.push_back(std::move(operation));
}

std::vector<std::string> FakeEchoPinger::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

bool FakeEchoPinger::setupPending() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(completion_);
}

void FakeEchoPinger::finishSetup(bool success) {
    SetupCompletion completion;
    {
        std::lock_guard lock(mutex_);
        completion = std::exchange(completion_, nullptr);
    }
    if (completion) completion(success ? Status() : Status(error()));
}

void FakeEchoPinger::abandonSetup() {
    SetupCompletion completion;
    // The lock, declared after completion, is released first, so the completion is destroyed
    // unlocked.
    std::lock_guard lock(mutex_);
    completion = std::exchange(completion_, nullptr);
}

void FakeEchoPinger::report(Event event, std::uint16_t sequence) {
    const auto d = delegate();
    if (!d) return;
    using Status = EchoSummary::Status;
    switch (event) {
        case Event::Reply: return d->didReceiveReply(*this, summary(sequence, Status::Replied));
        case Event::Unexpected: return d->didReceiveUnexpectedReply(*this, summary(sequence, Status::Unexpected));
        case Event::Sent: return d->didSendPing(*this, summary(sequence, Status::Sent));
        case Event::Timeout: return d->didTimeout(*this, summary(sequence, Status::TimedOut));
        case Event::Fail: return d->didFail(*this, error());
        case Event::FailToSend: return d->didFailToSendPing(*this, summary(sequence, Status::NotSent), error());
    }
}

EchoSummary FakeEchoPinger::summary(std::uint16_t sequence, EchoSummary::Status status) {
    // The address and the 64 bytes are fixed, whatever host the run was given; only a reply gets a
    // round trip, 250 µs, which the run logs as 0.250 ms.
    EchoSummary s{sequence, "127.0.0.1", 64, status, {}};
    if (status == EchoSummary::Status::Replied) s.roundTrip = std::chrono::microseconds(250);
    return s;
}

Error FakeEchoPinger::error() { return Error{"FakeDomain", 65, "No route to host", std::nullopt}; }

}  // namespace quenlet::test
