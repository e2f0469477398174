#include "platform/bridge/EventEmitter.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/NumberCast.h"

#include <algorithm>
#include <cmath>

namespace quenlet {

void EventEmitter::sendEvent(const std::string& name, Value body) {
    std::shared_ptr<const EventSink> sink;
    {
        std::lock_guard lock(mutex_);
        if (listenerCount_ > 0) sink = sink_;
    }
    if (!sink) {
        QUENLET_LOG_WARN("Sending `" + name + "` with no listeners registered.");
        return;
    }
    (*sink)(name, std::move(body));
}

std::vector<MethodExport> EventEmitter::listenerExports() {
    return {
        {"", "addListener:(string)eventName", [this](const Arguments& a) { addListener(a.string(0)); }},
        {"", "removeListeners:(double)count", [this](const Arguments& a) { removeListeners(a.number(0).value_or(0)); }},
    };
}

void EventEmitter::addListener(const std::optional<std::string>& eventName) {
    if (eventName) {
        const auto events = supportedEvents();
        if (std::find(events.begin(), events.end(), *eventName) == events.end())
            QUENLET_LOG_WARN("`" + *eventName + "` is not a supported event of this module.");
    }
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = ++listenerCount_ == 1;
    }
    if (first) startObserving();
}

void EventEmitter::removeListeners(double count) {
    const int n = clampedCast<int>(count);
    if (n <= 0) return;
    bool stop = false;
    {
        std::lock_guard lock(mutex_);
        if (listenerCount_ == 0) return;
        listenerCount_ = std::max(0, listenerCount_ - n);
        stop = listenerCount_ == 0;
    }
    if (stop) stopObserving();
}

int EventEmitter::listenerCount() const {
    std::lock_guard lock(mutex_);
    return listenerCount_;
}

void EventEmitter::setEventSink(EventSink sink) {
    auto shared = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(mutex_);
    sink_ = std::move(shared);
}

void EventEmitter::invalidate() {
    bool stop = false;
    {
        std::lock_guard lock(mutex_);
        stop = listenerCount_ > 0;
        listenerCount_ = 0;
        sink_ = nullptr;
    }
    if (stop) stopObserving();
}

}  // namespace quenlet
