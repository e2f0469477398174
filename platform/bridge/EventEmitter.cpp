/*
 * Tracks how many script listeners an emitter has and routes events to sinks set by the bridge.
 * The first listener calls startObserving, and dropping back to zero calls stopObserving; both
 * calls are made outside the mutex. Events are delivered only while the count is above zero and a
 * sink is set. invalidate clears both and stops observing if anyone was still listening.
 */
#include "platform/bridge/EventEmitter.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/NumberCast.h"

#include <algorithm>
#include <cmath>

namespace quenlet {
namespace {

// Names the module and the events it has, so that a misspelt name shows what was meant.
std::string unsupportedEventText(const std::string& module, const std::string& eventName,
                                 const std::vector<std::string>& events) {
    // For example: "`tick` is not a supported event of Clock (its events: start, stop)."
    std::string text =
        "`" + eventName + "` is not a supported event of " + (module.empty() ? std::string("this module") : module);
    if (events.empty()) return text + " (it sends no events).";
    text += " (its events: ";
    for (std::size_t i = 0; i < events.size(); ++i) text += (i ? ", " : "") + events[i];
    return text + ").";
}

}  // namespace

// The sinks are copied under the lock and used after it is released, so a send that runs while
// setEventSink or invalidate replaces them uses the old pair or none.
std::shared_ptr<const EventEmitter::Sinks> EventEmitter::sinksFor(const std::string& name) const {
    std::shared_ptr<const Sinks> sinks;
    {
        std::lock_guard lock(mutex_);
        if (listenerCount_ > 0) sinks = sinks_;
    }
    if (!sinks) QUENLET_LOG_WARN("Sending `" + name + "` with no listeners registered.");
    return sinks;
}

void EventEmitter::sendEvent(const std::string& name, Value body) {
    if (const auto sinks = sinksFor(name)) sinks->value(name, std::move(body));
}

void EventEmitter::sendFlatEvent(const std::string& name, std::span<const EventMember> members) {
    const auto sinks = sinksFor(name);
    if (!sinks) return;
    // The flat sink is optional; without one, the members are turned into a single value for the
    // value sink.
    if (sinks->flat)
        sinks->flat(name, members);
    else
        sinks->value(name, EventMember::toValue(members));
}

std::vector<MethodExport> EventEmitter::listenerExports() {
    return {
        {"", "addListener:(string)eventName", [this](const Arguments& a) { addListener(a.string(0)); }},
        {"", "removeListeners:(double)count", [this](const Arguments& a) { removeListeners(a.number(0).value_or(0)); }},
    };
}

// An unknown event name is only warned about; it still adds a listener.
void EventEmitter::addListener(const std::optional<std::string>& eventName) {
    if (eventName) {
        const auto events = supportedEvents();
        if (std::find(events.begin(), events.end(), *eventName) == events.end())
            QUENLET_LOG_WARN(unsupportedEventText(scriptName_, *eventName, events));
    }
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // Only the change from 0 to 1 starts observing, so a second addListener does not start it
        // again.
        first = ++listenerCount_ == 1;
    }
    if (first) startObserving();
}

void EventEmitter::removeListeners(double count) {
    // A count of zero or less, including one that is absent, does nothing.
    const int n = clampedCast<int>(count);
    if (n <= 0) return;
    bool stop = false;
    {
        std::lock_guard lock(mutex_);
        if (listenerCount_ == 0) return;
        // The count never goes below zero: with 3 listeners, removing 5 leaves 0 and stops
        // observing.
        listenerCount_ = std::max(0, listenerCount_ - n);
        stop = listenerCount_ == 0;
    }
    if (stop) stopObserving();
}

int EventEmitter::listenerCount() const {
    std::lock_guard lock(mutex_);
    return listenerCount_;
}

void EventEmitter::setEventSink(EventSink sink, FlatEventSink flatSink) {
    // A null value sink clears both sinks, whatever flat sink was passed.
    auto shared = sink ? std::make_shared<const Sinks>(Sinks{std::move(sink), std::move(flatSink)}) : nullptr;
    std::lock_guard lock(mutex_);
    sinks_ = std::move(shared);
}

// Both the count and the sinks are cleared under the lock, so no send after this point finds a
// sink.
void EventEmitter::invalidate() {
    bool stop = false;
    {
        std::lock_guard lock(mutex_);
        stop = listenerCount_ > 0;
        listenerCount_ = 0;
        sinks_ = nullptr;
    }
    if (stop) stopObserving();
}

}  // namespace quenlet
