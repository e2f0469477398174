/*
 * Runs one ping: doPing stores the host and callback and makes a fresh echo object, and the set-up
 * completion then starts pinging and schedules a stop after the window. Delegate reports are
 * logged. The first reply answers the callback once, guarded by an atomic flag. The echo object,
 * host and callback sit behind one mutex, and the echo object is replaced or released outside that
 * lock.
 */
#include "modules/PingItem.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Queue.h"

#include <utility>

namespace quenlet {
namespace {

// Gives "description: reason (domain code)", leaving out ": reason" when there is no failure
// reason.
std::string errorText(const Error& error) {
    std::string text = error.description;
    if (error.failureReason) text += ": " + *error.failureReason;
    return text + " (" + error.domain + " " + std::to_string(error.code) + ")";
}

}  // namespace

// A null factory falls back to EchoPinger::create, so makeEcho_ is always callable.
PingItem::PingItem(std::chrono::steady_clock::duration window, EchoFactory makeEcho)
    : window_(window), makeEcho_(makeEcho ? std::move(makeEcho) : EchoFactory(&EchoPinger::create)) {}

// The host and callback are stored before the echo object exists, so a reply can never arrive
// before they are set. The set-up closure holds a strong reference, which keeps this run alive
// until set-up ends.
void PingItem::doPing(std::optional<std::string> host, Callback callback) {
    setHost(host);
    setCallback(std::move(callback));
    setPing(makeEcho_());

    const auto echo = ping();
    if (host) echo->setHost(*host);
    echo->setDelegate(weak_from_this());
    echo->setTimeout(requestTimeout);
    echo->setPingPeriod(requestPeriod);
    echo->setup([self = shared_from_this()](const Status& status) { self->setupFinished(status.ok()); });
}

// On a failed set-up nothing more happens: no stop is scheduled and the callback is not answered.
void PingItem::setupFinished(bool success) {
    if (!success) {
        Log::system("failed to start");
        return;
    }
    if (const auto echo = ping()) echo->startPinging();
    // The timer closure holds the run until delayedStop runs; with the default window this is 5
    // seconds after pinging starts.
    Queue::main()->after(window_, [self = shared_from_this()] { self->delayedStop(); });
}

void PingItem::delayedStop() {
    Log::system("stop it");
    if (const auto echo = ping()) echo->stop();
    // Dropping the echo object here lets the run be freed once the timer closure goes.
    setPing(nullptr);
}

void PingItem::didReceiveReply(EchoPinger&, const EchoSummary& summary) {
    Log::system("REPLY>  " + summary.description());
    // Only the caller that turns the flag from 0 to 1 goes on; every later reply is only logged.
    if (hasRunCallback_.exchange(1) != 0) return;
    // Without a host text there is nothing true to answer with.
    const auto text = host();
    if (!text) return;
    callback()(Value::array({nullptr, *text}));
}

void PingItem::didReceiveUnexpectedReply(EchoPinger&, const EchoSummary& summary) {
    Log::system("BREPLY> " + summary.description());
}

void PingItem::didSendPing(EchoPinger&, const EchoSummary& summary) { Log::system("SENT>   " + summary.description()); }

void PingItem::didTimeout(EchoPinger&, const EchoSummary& summary) { Log::system("TIMOUT> " + summary.description()); }

void PingItem::didFail(EchoPinger&, const Error& error) { Log::system("FAIL>   " + errorText(error)); }

void PingItem::didFailToSendPing(EchoPinger&, const EchoSummary& summary, const Error& error) {
    Log::system("FSENT>  " + summary.description() + ", " + errorText(error));
}

std::shared_ptr<EchoPinger> PingItem::ping() const {
    std::lock_guard lock(mutex_);
    return ping_;
}

void PingItem::setPing(std::shared_ptr<EchoPinger> ping) {
    std::shared_ptr<EchoPinger> previous;
    std::lock_guard lock(mutex_);
    // The old echo object is released after the lock, in case it was the last owner of something of ours.
    previous = std::exchange(ping_, std::move(ping));
}

std::optional<std::string> PingItem::host() const {
    std::lock_guard lock(mutex_);
    return host_;
}

void PingItem::setHost(std::optional<std::string> host) {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
}

Callback PingItem::callback() const {
    std::lock_guard lock(mutex_);
    return callback_;
}

void PingItem::setCallback(Callback callback) {
    Callback previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(callback_, std::move(callback));
}

}  // namespace quenlet
