#pragma once

#include "platform/bridge/EventMember.h"
#include "platform/bridge/Module.h"
#include "platform/foundation/Value.h"

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace quenlet {

// Base of modules that send events to the script. One listener count serves all of the module's events;
// the script changes it through two extra exports, "addListener" and "removeListeners". The first listener
// starts observing, the count falling to exactly zero stops it. An event sent with no listener is dropped
// with a warning that names it; otherwise it goes to the script in the order sent, and no sender ever waits
// for the script.
//
// Sent on the main thread (where the script runs, and where main-queue modules such as TcpSockets send), an
// event reaches the listeners directly: when sendEvent returns, the script's listeners have returned. Flow
// control rests on that: a socket starts its next read once the report of the last one has returned. It is
// posted to the main loop instead, still in order, when sent while script is running (from a native
// function the script called) or behind events already posted; events sent from other threads (modules on
// serial queues) are always posted. Callbacks follow the same rule, so an event never overtakes a callback
// answered before it.
class EventEmitter : public Module {
public:
    using EventSink = std::function<void(const std::string& name, Value body)>;
    // Takes flat members, read before it returns; without one, they go to the EventSink as a Value.
    using FlatEventSink = std::function<void(const std::string& name, std::span<const EventMember> members)>;

    virtual std::vector<std::string> supportedEvents() const = 0;
    virtual void startObserving() {}
    virtual void stopObserving() {}

    // Safe from any thread; see above for when the listeners have run.
    void sendEvent(const std::string& name, Value body);
    // The same, for a flat body: it reaches the script as the object the members describe.
    void sendFlatEvent(const std::string& name, std::span<const EventMember> members);

    // The two listener exports the bridge lists after the module's own.
    std::vector<MethodExport> listenerExports();
    void addListener(const std::optional<std::string>& eventName);
    void removeListeners(double count);
    int listenerCount() const;

    // Where events go; set by the bridge before the script can call the module.
    void setEventSink(EventSink sink, FlatEventSink flatSink = nullptr);
    // The name the script knows the module by, for its warnings; set by the bridge with the sink.
    void setScriptName(std::string name) { scriptName_ = std::move(name); }

    // Stops observing when listeners are still registered. Subclasses that override call it last.
    void invalidate() override;

private:
    struct Sinks {
        EventSink value;
        FlatEventSink flat;
    };
    // The sinks while a listener is registered, else null; warns of an event sent with none.
    std::shared_ptr<const Sinks> sinksFor(const std::string& name) const;

    std::string scriptName_;
    mutable std::mutex mutex_;
    int listenerCount_ = 0;
    // Shared, so that sending takes a reference under the lock instead of copying the functions.
    std::shared_ptr<const Sinks> sinks_;
};

}  // namespace quenlet
