/*
 * Tests of the bridge between the script engine and native modules. Probe modules exported here
 * record how their methods are called: in which order, on which queue and with which converted
 * arguments. ScriptHarness runs a small bundle that calls them. Other tests drive EventEmitter
 * directly or from the script, checking listener counting, event order across threads and delivery
 * of byte and flat bodies. ScriptRuntime tests cover callbacks, kept functions and misuse, and the
 * ScriptTimers and SyntaxErrorNote tests check delay rules and the log text for bad bundles.
 */
#include "platform/bridge/Bridge.h"
#include "platform/bridge/EventEmitter.h"
#include "platform/bridge/ModuleRegistry.h"
#include "platform/bridge/ScriptBoundary.h"
#include "platform/bridge/ScriptRuntime.h"
#include "platform/bridge/ScriptTimers.h"
#include "platform/bridge/SyntaxErrorNote.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Queue.h"
#include "support/LogCapture.h"
#include "support/ScriptHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace quenlet;
using namespace quenlet::test;
using namespace std::chrono_literals;

namespace quenlet {

// Records every call: the converted arguments, the queue it ran on and whether calls overlapped.
class BridgeProbe : public Module {
public:
    // answer reads its callback at index 0 and an optional value at index 1, so a script passes
    // both positionally. The signature's spaces around the name and colon are trimmed by
    // resolvedName. `renamed` routes to record under its given script name, so p.renamed(...) is
    // recorded like p.record(...).
    std::vector<MethodExport> methodExports() override {
        return {
            {"", "record:(id)value", [this](const Arguments& a) { record(a); }},
            {"", "  answer : (Callback)callback", [this](const Arguments& a) { answer(a.callback(0), a.value(1)); }},
            {"", "hold", [this](const Arguments&) { hold(); }},
            {"renamed", "originalName:(id)x", [this](const Arguments& a) { record(a); }},
        };
    }

    // A fetch_add that finds another call already active marks an overlap. The 200 microsecond
    // sleep widens the window, so two calls running at once would almost surely be caught.
    void record(const Arguments& a) {
        if (active_.fetch_add(1) != 0) overlapped_ = true;
        std::this_thread::sleep_for(200us);
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(a);
            // Stays true only while every call has run off the main queue; one main-queue call
            // turns it false for good.
            onOwnQueue_ = onOwnQueue_ && !Queue::main()->isCurrent();
            threads_.push_back(std::this_thread::get_id());
        }
        active_.fetch_sub(1);
        // Wakes a hold() waiting on the same condition; it rechecks released_ and goes back to
        // waiting while that is still false.
        changed_.notify_all();
    }
    // With a value the callback is answered at once, with that value as its argument array.
    // Without one it is kept in kept_ and never answered.
    void answer(const Callback& callback, std::optional<Value> with) {
        std::lock_guard lock(mutex_);
        callbackCallable_ = callback.isCallable();
        if (with)
            callback(*with);
        else
            kept_ = callback;
    }
    // Blocks the probe's method queue until releaseHold sets released_, or for at most 10 seconds,
    // so that later calls on this module visibly queue behind it.
    void hold() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [this] { return released_; });
    }
    void releaseHold() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<Arguments> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool callbackCallable() {
        std::lock_guard lock(mutex_);
        return callbackCallable_;
    }

    // Read by the tests directly, once calls() shows that every expected call has arrived.
    std::atomic<bool> overlapped_{false};
    bool onOwnQueue_ = true;
    std::vector<std::thread::id> threads_;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Arguments> calls_;
    std::atomic<int> active_{0};
    bool released_ = false;
    bool callbackCallable_ = false;
    Callback kept_;
};
// Registers the probe statically, so ModuleRegistry::shared().find can name it before any harness
// is built.
QUENLET_EXPORT_MODULE(BridgeProbe)

class RCTPrefixedProbe : public Module {
public:
    // Exports nothing. Its class name shows that a leading RCT is dropped from the script name:
    // the script sees it as PrefixedProbe.
    std::vector<MethodExport> methodExports() override { return {}; }
};
QUENLET_EXPORT_MODULE(RCTPrefixedProbe)

// Sends events on request; counts start and stop of observing.
class EmitterProbe : public EventEmitter {
public:
    // Only tick and tock are supported. addListener for any other name warns, yet still counts the
    // listener.
    std::vector<std::string> supportedEvents() const override { return {"tick", "tock"}; }
    std::vector<MethodExport> methodExports() override {
        // emit(n) sends n events counting from 0 and alternating: even numbers are tick, odd ones
        // tock. emit(50) sends tick 0, tock 1, and so on up to tock 49.
        return {{"", "emit:(int)count", [this](const Arguments& a) {
                     ++emits;
                     for (int i = 0; i < a.int32(0); ++i) sendEvent(i % 2 ? "tock" : "tick", Value{{"n", i}});
                 }}};
    }
    // Count the base class's calls: start at the first listener, stop when the count returns to
    // zero.
    void startObserving() override { ++starts; }
    void stopObserving() override { ++stops; }
    std::atomic<int> starts{0}, stops{0}, emits{0};
};
QUENLET_EXPORT_MODULE(EmitterProbe)

// Names its own method queue and notes whether invalidate() ran on it.
class QueuedProbe : public Module {
public:
    // touch only counts. Because methodQueue names queue_, the bridge must run touch, and later
    // invalidate, on that serial queue rather than on the main one.
    std::vector<MethodExport> methodExports() override {
        return {{"", "touch", [this](const Arguments&) { ++touched; }}};
    }
    std::shared_ptr<Queue> methodQueue() const override { return queue_; }
    // Notes whether it ran on queue_ and how many touches had run by then. The values are static,
    // so they outlive the probe and the harness that held it.
    void invalidate() override {
        invalidatedOnOwnQueue = queue_->isCurrent();
        touchesSeenAtInvalidate = touched.load();
    }
    static inline std::atomic<bool> invalidatedOnOwnQueue{false};
    static inline std::atomic<int> touchesSeenAtInvalidate{-1};
    std::atomic<int> touched{0};

private:
    std::shared_ptr<Queue> queue_ = Queue::serial("queued-probe");
};
QUENLET_EXPORT_MODULE(QueuedProbe)

}  // namespace quenlet

namespace {

// The script global `name` as JSON, read on the main thread.
std::string globalAsJson(ScriptRuntime& runtime, const char* name) {
    std::string json;
    // ScriptBoundary::protect catches a throw during encoding, such as from a getter. The pop runs
    // either way, keeping the value stack balanced, and json stays empty when nothing was encoded.
    runtime.sync([&json, name](duk_context* ctx) {
        if (ScriptBoundary::protect(ctx, [name](duk_context* c) -> duk_ret_t {
                duk_get_global_string(c, name);
                duk_json_encode(c, -1);
                return 1;
            }))
            if (const char* text = duk_get_string(ctx, -1)) json = text;  // undefined encodes to nothing
        duk_pop(ctx);
    });
    return json;
}

// The first argument of each recorded call, in call order. An absent one (null or undefined from
// the script) shows as the text "<absent>", so indexes still line up with calls.
std::vector<Value> reportedValues(BridgeProbe& probe) {
    std::vector<Value> out;
    for (const auto& call : probe.calls()) out.push_back(call.value(0).value_or(Value("<absent>")));
    return out;
}

}  // namespace

TEST(ModuleRegistry, StaticRegistrarsAreFoundAndScriptNamesComeFromTheClass) {
    // find succeeds from the static registrar alone. The harness is then given three modules whose
    // script names come from their classes.
    ASSERT_TRUE(ModuleRegistry::shared().find("BridgeProbe"));
    ScriptHarness script("host.registerApp('Quenlet', function () {});",
                         modulesNamed({"BridgeProbe", "RCTPrefixedProbe", "EmitterProbe"}));
    EXPECT_TRUE(script.bridge().module("BridgeProbe"));
    EXPECT_TRUE(script.bridge().module("PrefixedProbe")) << "a leading RCT is dropped";
    EXPECT_FALSE(script.bridge().module("RCTPrefixedProbe"));
}

TEST(MethodExport, ScriptNameIsTheSignatureUpToItsFirstColonTrimmed) {
    // Leading and trailing whitespace around the name is trimmed, tabs and newlines too, up to the
    // first colon. A non-empty given name wins over the signature entirely.
    const struct {
        const char* given;
        const char* signature;
        const char* expected;
    } cases[] = {
        {"", "getVersion:(Callback)callback", "getVersion"},
        {"", "requestReview", "requestReview"},
        {"", "  connect :(double)cid host:(string)host", "connect"},
        {"", "\tend\n:", "end"},
        {"custom", "ignored:(id)x", "custom"},
    };
    for (const auto& c : cases)
        EXPECT_EQ((MethodExport{c.given, c.signature, {}}.resolvedName()), c.expected) << c.signature;
}

TEST(Bridge, MethodsRunOnTheModulesOwnQueueOneAtATimeInCallOrder) {
    ScriptHarness script(R"JS(
        host.registerApp('Quenlet', function () {
          for (var i = 0; i < 100; i++) { host.modules.BridgeProbe.record(i); }
        });)JS",
                         modulesNamed({"BridgeProbe"}));
    // 100 calls made in one script turn. values[i] == i shows call order kept; overlapped_ false
    // shows one call at a time; onOwnQueue_ true shows that none ran on the main queue.
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 100; }));
    const auto values = reportedValues(*probe);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(values[i], i);
    EXPECT_FALSE(probe->overlapped_);
    EXPECT_TRUE(probe->onOwnQueue_);
}

TEST(Bridge, TheScriptDoesNotWaitForANativeMethod) {
    // `hold` blocks its queue until the test releases it; the script must go on and make its next call.
    ScriptHarness script(R"JS(
        host.registerApp('Quenlet', function () {
          host.modules.BridgeProbe.hold();
          host.modules.EmitterProbe.emit(0);
          host.modules.BridgeProbe.record('after hold');
          console.log('script went on');
        });)JS",
                         modulesNamed({"BridgeProbe", "EmitterProbe"}));
    // hold occupies BridgeProbe's queue. emit runs on EmitterProbe, so it counting 1 proves the
    // script continued past hold, while record waits in BridgeProbe's queue.
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    auto emitter = script.module<EmitterProbe>("EmitterProbe");
    // While the probe's queue is held, the script has already made its next call on another module.
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return emitter->emits == 1; }, 5s));
    EXPECT_TRUE(probe->calls().empty()) << "the queue is held, so the later call waits behind it";
    // Once released, the queued record('after hold') runs. It is the only recorded call, since
    // hold records nothing.
    probe->releaseHold();
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 1; }));
}

TEST(Bridge, ArgumentsArriveConverted) {
    ScriptHarness script(R"JS(
        host.registerApp('Quenlet', function () {
          var p = host.modules.BridgeProbe;
          p.record(null); p.record(undefined); p.record(2.5); p.record(7); p.record(-1);
          p.record('text'); p.record('\u4e2d\u6587'); p.record('\ud83d\ude00'); p.record('a\ud800b');
          p.record(true); p.record({ a: 1, b: [1, 'x', null], c: { d: false } }); p.record([]);
          p.record(function () {});
          p.renamed('via its given name');
        });)JS",
                         modulesNamed({"BridgeProbe"}));
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    // 14 calls. Null and undefined both arrive absent. 7 arrives as an integer and 2.5 as a float.
    // Texts arrive as UTF-8, and a function arrives as a callable callback that has not been
    // called.
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 14; }));
    const auto calls = probe->calls();
    EXPECT_TRUE(calls[0].isAbsent(0));
    EXPECT_TRUE(calls[1].isAbsent(0));
    EXPECT_TRUE(calls[2].value(0)->is_number_float());
    EXPECT_EQ(*calls[2].number(0), 2.5);
    EXPECT_TRUE(calls[3].value(0)->is_number_integer());
    EXPECT_EQ(calls[3].value(0)->dump(), "7");
    EXPECT_EQ(calls[4].int32(0), -1);
    EXPECT_EQ(*calls[5].string(0), "text");
    EXPECT_EQ(*calls[6].string(0), "\xe4\xb8\xad\xe6\x96\x87");
    EXPECT_EQ(*calls[7].string(0), "\xf0\x9f\x98\x80") << "a surrogate pair becomes one 4-byte character";
    EXPECT_EQ(*calls[8].string(0),
              "a\xef\xbf\xbd"
              "b")
        << "an unpaired surrogate becomes U+FFFD";
    EXPECT_EQ(*calls[9].value(0), true);
    EXPECT_EQ(*calls[10].value(0), Value::parse(R"({"a":1,"b":[1,"x",null],"c":{"d":false}})"));
    EXPECT_EQ(*calls[11].value(0), Value::array());
    EXPECT_FALSE(calls[12].callback(0).wasCalled());
    EXPECT_TRUE(calls[12].callback(0).isCallable());
    EXPECT_EQ(*calls[13].string(0), "via its given name");
}

TEST(Bridge, CallbacksHandTheirArrayElementsToTheScriptFunction) {
    // The script function reports what it received back to the probe.
    ScriptHarness script(R"JS(
        host.registerApp('Quenlet', function () {
          var p = host.modules.BridgeProbe;
          p.answer(function () { p.record([arguments.length].concat(Array.prototype.slice.call(arguments))); },
                   [null, 'v', 2.5, '\u00e9\ud83d\ude00', { k: [1] }]);
        });)JS",
                         modulesNamed({"BridgeProbe"}));
    // The script function records arguments.length followed by the arguments. [5, ...] shows that
    // the callback's array was spread into five separate arguments rather than passed as one
    // array.
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 1; }));
    EXPECT_EQ(*probe->calls()[0].value(0), Value::parse(R"([5, null, "v", 2.5, "\u00e9\ud83d\ude00", {"k": [1]}])"));
    EXPECT_TRUE(probe->callbackCallable());
}

TEST(Bridge, NullInACallbacksPlaceGivesACallbackThatDoesNothing) {
    ScriptHarness script(
        "host.registerApp('Quenlet', function () { host.modules.BridgeProbe.answer(null, [1]); "
        "host.modules.BridgeProbe.record('done'); });",
        modulesNamed({"BridgeProbe"}));
    // answer(null, [1]) gets a Callback that is not callable; invoking it with [1] does nothing.
    // The later record('done') shows the script went on.
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 1; }));
    EXPECT_FALSE(probe->callbackCallable());
}

TEST(BridgeDeathTest, ASecondCallOfACallbackIsFatal) {
    // The threadsafe death-test style re-runs the test in a fresh child process, which matters
    // because the bridge runs threads. A real callback aborts on its second call; a
    // default-constructed one may be called any number of times.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Callback callback([](const Value&) {});
    callback(Value::array());
    EXPECT_DEATH(callback(Value::array()), "called a second time");
    Callback nothing;
    nothing();
    nothing();  // the do-nothing callback has no one to answer twice
}

TEST(Bridge, StashEmptiesAndTheValueStackStaysBalanced) {
    ScriptHarness script(R"JS(
        host.registerApp('Quenlet', function () {
          var p = host.modules.BridgeProbe;
          for (var i = 0; i < 20; i++) { p.answer(function (x) { p.record(x); }, [i]); }
          var t = setTimeout(function () { p.record('timer'); }, 10);
          var cancelled = setTimeout(function () { p.record('never'); }, 10);
          clearTimeout(cancelled);
          var n = 0;
          var iv = setInterval(function () { if (++n === 3) { clearInterval(iv); p.record('interval'); } }, 5);
          p.record(function unused() {});
        });)JS",
                         modulesNamed({"BridgeProbe"}));
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    // 20 answered callbacks, the timer and the interval after its third tick make 23 records. The
    // cleared timer's 'never' would make a 24th.
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 23; }));
    // The last argument's callback was never called: releasing the argument releases its function.
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return script.bridge().runtime().stashedFunctionCount() == 1; }));
    const auto values = reportedValues(*probe);
    EXPECT_EQ(std::count(values.begin(), values.end(), Value("never")), 0);
    EXPECT_EQ(std::count(values.begin(), values.end(), Value("interval")), 1);
    // Every native entry into the engine left the value stack as it found it.
    EXPECT_EQ(script.bridge().runtime().valueStackTop(), 0);
}

TEST(EventEmitter, OneListenerCountStartsOnTheFirstAndStopsAtExactlyZero) {
    EmitterProbe emitter;
    LogCapture log;
    std::vector<std::string> sent;
    emitter.setEventSink([&](const std::string& name, const Value&) { sent.push_back(name); });

    // No listener yet: the event is dropped with a warning naming it, and the sink is not called.
    emitter.sendEvent("tick", {});
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(log.countContaining("`tick`"), 1) << "the dropped event is named in the warning";

    // starts rises only on the step from zero listeners to one, so the second addListener leaves
    // it at 1.
    emitter.addListener("tick");
    emitter.addListener("tock");
    EXPECT_EQ(emitter.starts, 1);
    emitter.removeListeners(1);
    EXPECT_EQ(emitter.stops, 0);
    emitter.sendEvent("tock", {});
    emitter.removeListeners(1);
    EXPECT_EQ(emitter.stops, 1);
    emitter.removeListeners(1);
    EXPECT_EQ(emitter.stops, 1) << "the count never goes below zero, and stops only once";
    emitter.addListener("tick");
    EXPECT_EQ(emitter.starts, 2);
    emitter.addListener("tock");
    emitter.removeListeners(1e10);  // beyond int: clamped, not overflowed
    EXPECT_EQ(emitter.stops, 2);
    emitter.addListener("tick");
    EXPECT_EQ(emitter.starts, 3);
    emitter.invalidate();
    EXPECT_EQ(emitter.stops, 3) << "releasing a module with listeners stops observing";
    EXPECT_EQ(sent, std::vector<std::string>{"tock"});
}

TEST(EventEmitter, TheScriptReceivesEventsInTheOrderSentAndRemoveEndsThem) {
    // The tock listener removes both subscriptions after the 50th event and records the whole
    // sequence. Removing the last listener takes the module's count to zero, so stopObserving runs
    // once.
    ScriptHarness script(R"JS(
        host.registerApp('Quenlet', function () {
          var got = [];
          var e = host.events('EmitterProbe');
          var s1 = e.on('tick', function (b) { got.push('tick' + b.n); });
          var s2 = e.on('tock', function (b) {
            got.push('tock' + b.n);
            if (got.length === 50) {
              s1.remove(); s2.remove();
              host.modules.BridgeProbe.record(got.join(','));
            }
          });
          host.modules.EmitterProbe.emit(50);
        });)JS",
                         modulesNamed({"BridgeProbe", "EmitterProbe"}));
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    auto emitter = script.module<EmitterProbe>("EmitterProbe");
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 1; }));
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += (i ? "," : "") + std::string(i % 2 ? "tock" : "tick") + std::to_string(i);
    EXPECT_EQ(*probe->calls()[0].string(0), expected);
    // The removals reach the module's count on the module's own queue, hence the wait before stops
    // is checked.
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return emitter->stops == 1; }));
    EXPECT_EQ(emitter->starts, 1);
    EXPECT_EQ(emitter->listenerCount(), 0);
}

TEST(Bridge, ScriptErrorsAreLoggedWithTheirStackAndTheBridgeKeepsRunning) {
    // deep() throws inside the app. The log holds the message and the function's name from the
    // stack, and the timer scheduled before the throw still records, so the bridge kept running.
    LogCapture log;
    ScriptHarness script(R"JS(
        host.registerApp('Quenlet', function () {
          setTimeout(function () { host.modules.BridgeProbe.record('still running'); }, 1);
          function deep() { throw new Error('boom in the app'); }
          deep();
        });)JS",
                         modulesNamed({"BridgeProbe"}));
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 1; }));
    EXPECT_EQ(log.countContaining("boom in the app"), 1);
    EXPECT_EQ(log.countContaining("deep"), 1) << "the stack names the throwing function";
}

TEST(Bridge, AnUnregisteredApplicationNameIsAClearError) {
    LogCapture log;
    // Only 'Other' is registered, while the harness runs 'Quenlet'. The log line names both the
    // expected name and the registered ones.
    ScriptHarness script("host.registerApp('Other', function () {});", modulesNamed({}));
    ASSERT_TRUE(ScriptHarness::waitFor([&] {
        return log.countContaining("No script application is registered as \"Quenlet\" (registered: \"Other\")") == 1;
    }));
}

TEST(Bridge, ReleasingTheBridgeReleasesItsModules) {
    // Only a weak pointer outlives the harness scope. Its expiry within 2 seconds shows that
    // nothing else kept the module alive.
    std::weak_ptr<Module> weak;
    {
        ScriptHarness script("host.registerApp('Quenlet', function () { host.modules.BridgeProbe.record(1); });",
                             modulesNamed({"BridgeProbe"}));
        weak = script.bridge().module("BridgeProbe");
        auto probe = script.module<BridgeProbe>("BridgeProbe");
        ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 1; }));
    }
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return weak.expired(); }, 2s));
}

namespace {

// A bundle with the given globals whose app runs `body` (with the event as `b`) for each "tick" of
// EmitterProbe, and tells BridgeProbe once it listens.
std::string tickListener(const std::string& globals, const std::string& body) {
    // globals come before registerApp, so they are script globals that globalAsJson can read. The
    // 'listening' record is made after the subscription within the same app function.
    return globals +
           " host.registerApp('Quenlet', function () {"
           " host.events('EmitterProbe').on('tick', function (b) { " +
           body +
           " });"
           " host.modules.BridgeProbe.record('listening'); });";
}

// Ready once the app has recorded 'listening' and the module counts its single listener.
bool waitUntilListening(ScriptHarness& script) {
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    auto emitter = script.module<EmitterProbe>("EmitterProbe");
    return ScriptHarness::waitFor([&] { return probe->calls().size() == 1 && emitter->listenerCount() == 1; });
}

}  // namespace

// Events sent on the main thread reach the listeners before sendEvent returns (sockets pace their reads
// on that); events from other threads are posted without waiting for the script, and a main-thread event
// never overtakes them.
TEST(EventEmitter, MainThreadEventsArriveAtOnceOthersArePostedWithoutWaitingAndOrderHolds) {
    // The listener keeps every n in `seen`, and the latest in `last`, so the wait can poll one
    // number.
    ScriptHarness script(tickListener("var seen = []; var last = -1;", "seen.push(b.n); last = b.n;"),
                         modulesNamed({"BridgeProbe", "EmitterProbe"}));
    auto emitter = script.module<EmitterProbe>("EmitterProbe");
    ASSERT_TRUE(waitUntilListening(script));
    auto& runtime = script.bridge().runtime();
    // Encodes the whole array; it is called only at a few points, because its cost grows with each
    // event.
    const auto seen = [&runtime] { return globalAsJson(runtime, "seen"); };

    emitter->sendEvent("tick", Value{{"n", 0}});
    EXPECT_EQ(seen(), "[0]") << "the listener ran before sendEvent returned";

    // Nobody drives the main loop while another thread sends 2000 events: the sender must not wait.
    auto sender = std::async(std::launch::async, [&] {
        for (int i = 1; i <= 2000; ++i) emitter->sendEvent("tick", Value{{"n", i}});
    });
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready) << "a sender waited for the script";
    emitter->sendEvent("tick", Value{{"n", 2001}});
    EXPECT_EQ(seen(), "[0]") << "a main-thread event queues behind the posted ones";

    // Polls `last`, not the whole array: encoding 2000 values after every event made this wait quadratic.
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return globalAsJson(runtime, "last") == "2001"; }, 30s));
    std::string expected = "[0";
    for (int i = 1; i <= 2001; ++i) expected += "," + std::to_string(i);
    EXPECT_EQ(seen(), expected + "]") << "every event arrived, in order";
    emitter->sendEvent("tick", Value{{"n", 2002}});
    EXPECT_EQ(seen(), expected + ",2002]") << "once the backlog is delivered, events arrive at once again";
}

// Each dispatch calls the listeners its list held when it began: one added by a listener hears from the next
// event on, one removed by a listener still hears the current event. A listener that throws is reported and
// the others still run. Lone listeners and lists of several alike.
TEST(EventEmitter, ListenersChangedDuringADispatchCountFromTheNextEventAndAThrowStopsNoOtherListener) {
    // Each case builds a fresh harness and subscribes `listeners` tick listeners through the
    // script helper on(). It then sends n = 0 and n = 1 on the main thread and compares what was
    // heard and how many listener errors were logged.
    struct Case {
        const char* name;
        int listeners;  // subscribed by the app before the first event
        const char* script;
        const char* heard;  // what the listeners noted over two events, n = 0 and 1
        int errors;         // listener errors reported
    };
    // `on(label, extra)` subscribes a listener that notes its label and the event, then runs `extra`.
    const Case cases[] = {
        {"a lone listener adds one", 1, "on('a', function (b) { if (b.n === 0) { on('b'); } });",
         "[\"a0\",\"a1\",\"b1\"]", 0},
        {"a lone listener removes itself", 1, "var sa = on('a', function () { sa.remove(); });", "[\"a0\"]", 0},
        // The new listener is added first: the module's count, kept on its own queue, must not touch zero between.
        {"a lone listener replaces itself", 1, "var sa = on('a', function () { on('b'); sa.remove(); });",
         "[\"a0\",\"b1\"]", 0},
        {"the first of two removes the second", 2, "on('a', function () { sb.remove(); }); var sb = on('b');",
         "[\"a0\",\"b0\",\"a1\"]", 0},
        {"the first of two adds a third", 2, "on('a', function (b) { if (b.n === 0) { on('c'); } }); on('b');",
         "[\"a0\",\"b0\",\"a1\",\"b1\",\"c1\"]", 0},
        {"a lone listener throws", 1, "on('a', function () { throw new Error('listener boom'); });", "[\"a0\",\"a1\"]",
         2},
        {"the first of two throws", 2, "on('a', function () { throw new Error('listener boom'); }); on('b');",
         "[\"a0\",\"b0\",\"a1\",\"b1\"]", 2},
        // Removals leave holes in a list, which deliveries skip, and a removal during a delivery must not
        // shift the listeners still to be called.
        {"the middle of three was removed before", 2, "on('a'); on('b').remove(); on('c');",
         "[\"a0\",\"c0\",\"a1\",\"c1\"]", 0},
        {"the first of three removes the second and third", 3,
         "on('a', function () { sb.remove(); sc.remove(); }); var sb = on('b'); var sc = on('c');",
         "[\"a0\",\"b0\",\"c0\",\"a1\"]", 0},
        {"the second of four removes the first past a hole", 3,
         "var sa = on('a'); on('x').remove(); on('b', function () { sa.remove(); }); on('c');",
         "[\"a0\",\"b0\",\"c0\",\"b1\",\"c1\"]", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The case's script becomes the body of the app function, closed by '});'. heard and on()
        // are globals, so listeners added later, from inside a dispatch, use them too.
        ScriptHarness script(std::string(R"JS(
            var heard = [];
            function on(label, extra) {
              return host.events('EmitterProbe').on('tick', function (b) {
                heard.push(label + b.n);
                if (extra) { extra(b); }
              });
            }
            host.registerApp('Quenlet', function () {)JS") +
                                 c.script + "});",
                             modulesNamed({"EmitterProbe"}));
        auto emitter = script.module<EmitterProbe>("EmitterProbe");
        // Waits for the module's count, so both events find every listener the app subscribed.
        ASSERT_TRUE(ScriptHarness::waitFor([&] { return emitter->listenerCount() == c.listeners; }));
        // Sent on the main thread, so each is dispatched at once, before sendEvent returns.
        emitter->sendEvent("tick", Value{{"n", 0}});
        emitter->sendEvent("tick", Value{{"n", 1}});
        EXPECT_EQ(globalAsJson(script.bridge().runtime(), "heard"), c.heard);
        // A throwing listener is logged once per event: one thrower over two events gives 2.
        EXPECT_EQ(log.countContaining("Script error in an event listener: Error: listener boom"), c.errors);
    }
}

// Many listeners on one event, subscribed and removed in any order: each hears an event once while
// subscribed and never after, and an event whose last listener is gone keeps no list, also when its index
// is taken by another event and a spent subscription is removed again.
TEST(EventEmitter, ManyListenersEachHearAnEventOnceAndAnEventWithoutListenersKeepsNothing) {
    LogCapture log;
    // 20000 listeners on one event, each counting its calls in counts[i]. tally answers 'heard
    // exactly once / heard more than once' and resets counts, so a listener called twice for one
    // event would show in the second number.
    ScriptHarness script(R"JS(
        var counts = [], subs = [];
        var e = host.events('EmitterProbe');
        function listen(i) { return e.on('tick', function () { counts[i] = (counts[i] || 0) + 1; }); }
        function tally() {
          var once = 0, other = 0;
          for (var i = 0; i < subs.length; i++) { if (counts[i] === 1) { once++; } else if (counts[i]) { other++; } }
          counts = [];
          return once + '/' + other;
        }
        host.registerApp('Quenlet', function () {
          for (var i = 0; i < 20000; i++) { subs.push(listen(i)); }
        });)JS",
                         modulesNamed({"EmitterProbe"}));
    auto emitter = script.module<EmitterProbe>("EmitterProbe");
    auto& runtime = script.bridge().runtime();
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return emitter->listenerCount() == 20000; }));
    // Evaluates code on the main thread inside protect. On a throw, the EXPECT prints the error's
    // text, and the pop clears whichever value is left.
    const auto run = [&runtime](const char* code) {
        runtime.sync([code](duk_context* ctx) {
            EXPECT_TRUE(ScriptBoundary::protect(ctx, [code](duk_context* c) -> duk_ret_t {
                duk_eval_string_noresult(c, code);
                return 0;
            })) << duk_safe_to_string(ctx, -1);
            duk_pop(ctx);
        });
    };
    emitter->sendEvent("tick", Value::object());
    run("result = tally();");
    // Every one of the 20000 heard the event exactly once.
    EXPECT_EQ(globalAsJson(runtime, "result"), "\"20000/0\"");

    // Every third removed, then the first half: holes, and lists compacted as they thin out.
    run("for (var i = 0; i < subs.length; i += 3) { subs[i].remove(); }"
        "for (var j = 0; j < subs.length / 2; j++) { subs[j].remove(); }");
    emitter->sendEvent("tick", Value::object());
    run("result = tally();");
    // The first half, indexes 0 to 9999, is gone. Of 10000 to 19999, the 3333 multiples of 3 are
    // gone too, which leaves 6667.
    EXPECT_EQ(globalAsJson(runtime, "result"), "\"6667/0\"") << "the second half less every third";

    // Removes every subscription, many of them for the second or third time.
    run("subs.forEach(function (s) { s.remove(); });");
    // The tick event keeps no list once its last listener is gone, although some subscriptions
    // were removed several times.
    EXPECT_EQ(runtime.listenedEventCount(), 0U);
    emitter->sendEvent("tick", Value::object());
    run("result = tally();");
    EXPECT_EQ(globalAsJson(runtime, "result"), "\"0/0\"");

    // The freed index goes to the next event subscribed; removing the spent subscription again leaves it.
    run("var heardTock = 0; var tock = e.on('tock', function () { heardTock++; }); subs[0].remove();");
    // The module counts its listeners on its own queue.
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return emitter->listenerCount() == 1; }));
    emitter->sendEvent("tick", Value::object());
    emitter->sendEvent("tock", Value::object());
    // subs[0] was spent before its repeated remove(), which must not drop the tock listener that
    // may now hold the freed index.
    EXPECT_EQ(globalAsJson(runtime, "heardTock"), "1");
    EXPECT_EQ(runtime.listenedEventCount(), 1U);
    // A second remove of the same subscription leaves the count at 0.
    run("tock.remove(); tock.remove();");
    EXPECT_EQ(runtime.listenedEventCount(), 0U);
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return emitter->listenerCount() == 0; }));
    // No remove and no dispatch above raised a script error.
    EXPECT_EQ(log.countContaining("Script error"), 0);
}

// Listeners are found by the event's name as the module sends it (UTF-8, any text, the empty one too); an
// event nobody subscribed to, even one named like a built-in property, reaches no one and reports nothing.
TEST(EventEmitter, ListenersAreFoundByTheEventNameAsTheModuleSendsIt) {
    LogCapture log;
    ScriptHarness script(R"JS(
        var heard = [];
        var names = ['tick', '\u00fc', '\ud83d\ude00', ''];
        host.registerApp('Quenlet', function () {
          names.forEach(function (name, i) {
            host.events('EmitterProbe').on(name, function (b) { heard.push(i + ':' + b.n); });
          });
          host.modules.BridgeProbe.record('listening');
        });)JS",
                         modulesNamed({"BridgeProbe", "EmitterProbe"}));
    auto emitter = script.module<EmitterProbe>("EmitterProbe");
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return emitter->listenerCount() == 4; }));
    // The first four are the subscribed names as UTF-8 bytes. 'toString' and '__proto__' must not
    // be found as inherited properties, 'tock' has no listener, and the last differs from a
    // subscribed name only by a trailing space.
    const char* sent[] = {"tick", "\xC3\xBC", "\xF0\x9F\x98\x80", "", "toString", "__proto__", "tock", "\xC3\xBC "};
    int n = 0;
    for (const char* name : sent) emitter->sendEvent(name, Value{{"n", n++}});
    // Only the first four are heard, each with its own n.
    EXPECT_EQ(globalAsJson(script.bridge().runtime(), "heard"), R"(["0:0","1:1","2:2","3:3"])");
    EXPECT_EQ(log.countContaining("Script error"), 0);
}

// Bytes in an event body (as socket data travels) reach the script as their Base64 text, written straight
// into the heap: every tail length, and blocks long enough for the wide steps, on both ways of delivery.
TEST(EventEmitter, BytesInABodyReachTheScriptAsTheirBase64Text) {
    // Sizes 0 to 80 are sent on the main thread, covering every remainder modulo 3 and longer
    // runs. One 65536-byte block is sent from another thread, the posted way: 82 events in all.
    ScriptHarness script(tickListener("var texts = []; var count = 0;", "count = texts.push(b.bytes);"),
                         modulesNamed({"BridgeProbe", "EmitterProbe"}));
    auto emitter = script.module<EmitterProbe>("EmitterProbe");
    ASSERT_TRUE(waitUntilListening(script));

    Value expected = Value::array();
    std::vector<std::uint8_t> bytes;
    const auto send = [&](std::size_t size) {
        bytes.resize(size);
        // Bytes depend on both size and index, so each block differs from the others.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + size);
        expected.push_back(Base64::encode(bytes));
        return Value{{"bytes", Value::binary(std::vector<std::uint8_t>(bytes))}};
    };
    for (std::size_t size = 0; size <= 80; ++size) emitter->sendEvent("tick", send(size));
    // get() waits until the send has returned, so the event is already posted when the count is
    // polled.
    std::async(std::launch::async, [&] { emitter->sendEvent("tick", send(65536)); }).get();
    auto& runtime = script.bridge().runtime();
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return globalAsJson(runtime, "count") == "82"; }));
    EXPECT_EQ(globalAsJson(runtime, "texts"), expected.dump());
}

// Short Base64 texts are made on the native stack, longer ones in the script heap: both sides of that limit
// arrive whole.
TEST(EventEmitter, BytesOnEitherSideOfTheShortTextLimitArriveWhole) {
    ScriptHarness script(tickListener("var texts = []; var count = 0;", "count = texts.push(b.bytes);"),
                         modulesNamed({"BridgeProbe", "EmitterProbe"}));
    auto emitter = script.module<EmitterProbe>("EmitterProbe");
    ASSERT_TRUE(waitUntilListening(script));
    Value expected = Value::array();
    for (std::size_t size = 382; size <= 386; ++size) {  // 512 Base64 characters are 384 bytes
        // 382 to 384 bytes all encode to 512 characters, while 385 and 386 encode to 516, so the
        // sizes straddle the short-text limit.
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + size);
        expected.push_back(Base64::encode(bytes));
        emitter->sendEvent("tick", Value{{"bytes", Value::binary(std::move(bytes))}});
    }
    auto& runtime = script.bridge().runtime();
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return globalAsJson(runtime, "count") == "5"; }));
    EXPECT_EQ(globalAsJson(runtime, "texts"), expected.dump());
}

// A flat body (as a socket's "data" travels) reaches the script as the object its members describe, whether
// it is delivered at once or has to wait (sent from another thread, or behind one that waits), with its
// members in the same order either way. A sink that takes only Values gets it as the Value it describes.
TEST(EventEmitter, AFlatBodyArrivesAsTheObjectItDescribesHoweverItIsDelivered) {
    ScriptHarness script(
        tickListener("var seen = []; var count = 0;", "count = seen.push([Object.keys(b).join(), b.bytes, b.n]);"),
        modulesNamed({"BridgeProbe", "EmitterProbe"}));
    auto emitter = script.module<EmitterProbe>("EmitterProbe");
    ASSERT_TRUE(waitUntilListening(script));
    const std::vector<std::uint8_t> bytes{0, 1, 2, 250, 255};
    // The body lists bytes before n. Object.keys must answer 'bytes,n' however the event is
    // delivered.
    const auto send = [&](EventEmitter& to, double n) {
        const EventMember body[] = {{"bytes", std::span<const std::uint8_t>(bytes)}, {"n", n}};
        to.sendFlatEvent("tick", body);
    };
    send(*emitter, 1);
    // Sent from another thread, so it is posted; the -3 sent next on the main thread must wait
    // behind it.
    std::async(std::launch::async, [&] { send(*emitter, 2.5); }).get();
    send(*emitter, -3);  // behind the one still posted
    auto& runtime = script.bridge().runtime();
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return globalAsJson(runtime, "count") == "3"; }));
    const std::string text = "\"" + Base64::encode(bytes) + "\"";
    EXPECT_EQ(globalAsJson(runtime, "seen"),
              "[[\"bytes,n\"," + text + ",1],[\"bytes,n\"," + text + ",2.5],[\"bytes,n\"," + text + ",-3]]");

    // A probe outside any bridge whose sink takes Values. The flat body becomes a Value holding
    // binary bytes and the number.
    EmitterProbe alone;
    std::vector<Value> taken;
    alone.setEventSink([&taken](const std::string&, Value body) { taken.push_back(std::move(body)); });
    alone.addListener("tick");
    send(alone, 7);
    send(alone, 0.5);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], (Value{{"bytes", Value::binary(std::vector<std::uint8_t>(bytes))}, {"n", 7}}));
    EXPECT_TRUE(taken[0]["n"].is_number_integer()) << "a whole number is an integer, as senders make it";
    EXPECT_EQ(taken[1]["n"], Value(0.5));
}

// An event sent from native code that the script's call is running (here the method handler) must not
// re-enter the script: it is delivered after the call has returned. Nor may a main-thread event overtake a
// callback answered earlier from another thread (a write's callback before the socket's "close").
TEST(ScriptRuntime, AnswersNeverReenterTheScriptNorOvertakeEachOther) {
    auto runtime = ScriptRuntime::create();
    Callback kept;
    // Method ids 0 to 3. The handler sends an event for ping (2) and keeps the callback for keep
    // (3).
    runtime->defineModule("M", {{"addListener", 0}, {"removeListeners", 1}, {"ping", 2}, {"keep", 3}});
    runtime->setMethodHandler([&runtime, &kept](int id, const Arguments& args) {
        // Sent while the script's ping call is still inside the handler. The expected order puts
        // the event after 'after ping', once that call has returned.
        if (id == 2) runtime->sendEvent("M", "e", Value("event"));
        if (id == 3) kept = args.callback(0);
    });
    runtime->loadAndRun(R"JS(
        var order = [];
        host.registerApp('Quenlet', function () {
          host.events('M').on('e', function (b) { order.push(b); });
          host.modules.M.keep(function () { order.push('callback'); });
          host.modules.M.ping();
          order.push('after ping');
        });)JS",
                        "answers.js", "Quenlet", std::nullopt);
    const auto order = [&runtime] { return globalAsJson(*runtime, "order"); };
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return order().find("event") != std::string::npos; }));
    EXPECT_EQ(order(), R"(["after ping","event"])");

    ASSERT_TRUE(kept.isCallable());
    // Answered from another thread and joined, so the callback's answer is posted before the
    // main-thread event that follows it.
    std::async(std::launch::async, [&kept] { kept(Value::array()); }).get();
    runtime->sendEvent("M", "e", Value("later event"));
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return order().find("later event") != std::string::npos; }));
    // The callback answered earlier comes before the later event.
    EXPECT_EQ(order(), R"(["after ping","event","callback","later event"])");
    kept = Callback();
    runtime->stop();
}

// A callback answered on the main thread behind an answer still posted waits its turn; dropping the callback
// right after (as a socket drops a write's callback once it has answered) must not take the script
// function away before that answer is delivered.
TEST(ScriptRuntime, ACallbackAnsweredBehindPostedAnswersStillReachesTheScriptWhenDroppedAtOnce) {
    auto runtime = ScriptRuntime::create();
    std::vector<Callback> kept;
    runtime->defineModule("M", {{"keep", 0}});
    runtime->setMethodHandler([&kept](int, const Arguments& args) { kept.push_back(args.callback(0)); });
    runtime->loadAndRun(R"JS(
        var order = [];
        host.registerApp('Quenlet', function () {
          host.modules.M.keep(function () { order.push('first'); });
          host.modules.M.keep(function () { order.push('second'); });
        });)JS",
                        "dropped.js", "Quenlet", std::nullopt);
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return kept.size() == 2; }));
    // The first callback is answered off the main thread, so its answer is posted. The second,
    // answered right after on the main thread, must wait behind it.
    std::async(std::launch::async, [first = std::move(kept[0])] { first(Value::array()); }).get();
    kept[1](Value::array());
    // Both Callback objects are dropped at once. 'second' must still be delivered, and no function
    // stays stashed.
    kept.clear();
    const auto order = [&runtime] { return globalAsJson(*runtime, "order"); };
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return order().find("second") != std::string::npos; })) << order();
    EXPECT_EQ(order(), R"(["first","second"])");
    EXPECT_EQ(runtime->stashedFunctionCount(), 0U);
    runtime->stop();
}

// Kept functions share slots of one table. An id whose function was released, used again (a late timer, a
// second release), must never reach the function that took its slot next, nor free it.
TEST(ScriptRuntime, AReleasedFunctionIdNeverReachesTheFunctionThatReusesItsSlot) {
    auto runtime = ScriptRuntime::create();
    runtime->loadAndRun("var hits = []; host.registerApp('Quenlet', function () {});", "slots.js", "Quenlet",
                        std::nullopt);
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return globalAsJson(*runtime, "hits") == "[]"; }));
    // Builds a closure that pushes its name into hits, stashes it and answers its FunctionId.
    const auto keep = [&runtime](const char* name) {
        ScriptRuntime::FunctionId id = 0;
        runtime->sync([&runtime, &id, name](duk_context* ctx) {
            EXPECT_TRUE(ScriptBoundary::protect(ctx, [name](duk_context* c) -> duk_ret_t {
                duk_eval_string(c, "(function (name) { return function () { hits.push(name); }; })");
                duk_push_string(c, name);
                duk_call(c, 1);
                return 1;
            }));
            EXPECT_TRUE(runtime->stashFunction(ctx, -1, id));
            duk_pop(ctx);
        });
        return id;
    };
    const auto release = [&runtime](ScriptRuntime::FunctionId id) {
        runtime->sync([&runtime, id](duk_context* ctx) { runtime->releaseStashed(ctx, id); });
    };

    const auto first = keep("first");
    release(first);
    const auto second = keep("second");
    // The low 32 bits match, so the slot is the same, while the full ids differ. The difference is
    // what tells the stale id from the live one.
    ASSERT_EQ(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(second)) << "the slot is reused";
    ASSERT_NE(first, second);

    // A call and a release through the stale id must do nothing: hits stays empty, and 'second' is
    // still stashed.
    runtime->callStashed(first, Value::array(), true, "in a test");
    release(first);
    EXPECT_EQ(globalAsJson(*runtime, "hits"), "[]");
    EXPECT_EQ(runtime->stashedFunctionCount(), 1U);

    // The true argument lets the call release the function, as the count dropping to 0 shows.
    runtime->callStashed(second, Value::array(), true, "in a test");
    EXPECT_EQ(globalAsJson(*runtime, "hits"), R"(["second"])");
    EXPECT_EQ(runtime->stashedFunctionCount(), 0U);
    runtime->stop();
}

// A burst of kept functions larger than the table keeps once drained: answered or dropped, each function goes,
// and the fresh table that replaces the large one serves the functions kept after it.
TEST(ScriptRuntime, ABurstOfKeptFunctionsDrainsAndTheStashServesNewOnesAfterwards) {
    auto runtime = ScriptRuntime::create();
    std::vector<Callback> kept;
    runtime->defineModule("M", {{"keep", 0}});
    runtime->setMethodHandler([&kept](int, const Arguments& args) { kept.push_back(args.callback(0)); });
    runtime->loadAndRun(R"JS(
        var calls = 0;
        function keepOne(n) { host.modules.M.keep(function () { calls += n; }); }
        host.registerApp('Quenlet', function () { for (var i = 0; i < 20000; i++) { keepOne(1); } });)JS",
                        "burst.js", "Quenlet", std::nullopt);
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return kept.size() == 20000; }));
    EXPECT_EQ(runtime->stashedFunctionCount(), 20000U);
    // Every other callback is answered, so 10000 calls add 1 each. Clearing the vector drops the
    // other 10000 unanswered, and both ways release their functions.
    for (std::size_t i = 0; i < kept.size(); i += 2) kept[i](Value::array());
    kept.clear();
    EXPECT_EQ(globalAsJson(*runtime, "calls"), "10000");
    EXPECT_EQ(runtime->stashedFunctionCount(), 0U);

    runtime->sync([](duk_context* ctx) {
        EXPECT_TRUE(ScriptBoundary::protect(ctx, [](duk_context* c) -> duk_ret_t {
            // Two functions kept after the drain, adding 100 and 1000. Answered in reverse order,
            // they bring the total to 11100.
            duk_eval_string(c, "keepOne(100); keepOne(1000);");
            return 0;
        }));
        duk_pop(ctx);
    });
    ASSERT_EQ(kept.size(), 2U);
    kept[1](Value::array());
    kept[0](Value::array());
    kept.clear();
    EXPECT_EQ(globalAsJson(*runtime, "calls"), "11100");
    EXPECT_EQ(runtime->stashedFunctionCount(), 0U);
    EXPECT_EQ(runtime->valueStackTop(), 0);
    runtime->stop();
}

// Arguments the bridge refuses, or that throw while being read: the script gets the error at the call, the
// method is not called, no function is kept from the failed call, and the value stack is as before.
TEST(Bridge, ArgumentsThatThrowOrAreRefusedGiveTheScriptItsErrorAndLeaveNothingBehind) {
    ScriptHarness script(R"JS(
        host.registerApp('Quenlet', function () {
          var p = host.modules.BridgeProbe;
          var cyclic = []; cyclic.push(cyclic, cyclic);
          var shared = []; for (var i = 0; i < 40; i++) { shared = [shared, shared]; }
          var sparse = []; sparse.length = 4294967295;
          var deep = []; for (var d = 0; d < 70; d++) { deep = [deep]; }
          var bigText = new Array(1 << 20).join('x');
          var manyTexts = []; for (var m = 0; m < 100; m++) { manyTexts.push(bigText); }
          var deepCycle = { up: null }; var at = deepCycle; for (var c = 0; c < 30; c++) { at = { up: at }; } deepCycle.up = at;
          var cases = [
            ['getter', function () { var o = {}; Object.defineProperty(o, 'x', { enumerable: true, get: function () { throw new Error('getter boom'); } }); return o; }],
            ['array getter', function () { var a = [1]; Object.defineProperty(a, 0, { get: function () { throw new Error('index boom'); } }); return a; }],
            ['proxy trap', function () { return new Proxy({}, { ownKeys: function () { throw new Error('trap boom'); } }); }],
            ['cyclic', function () { return cyclic; }],
            ['cycle 30 deep', function () { return deepCycle; }],
            ['shared 40 levels', function () { return shared; }],
            ['sparse', function () { return sparse; }],
            ['deep', function () { return deep; }],
            ['many texts', function () { return manyTexts; }]
          ];
          var results = [];
          for (var k = 0; k < cases.length; k++) {
            try {
              p.answer(function () {}, cases[k][1]());
              results.push(cases[k][0] + ': no error');
            } catch (e) {
              results.push(cases[k][0] + ': ' + e.name + ': ' + e.message);
            }
          }
          p.record(results);
        });)JS",
                         modulesNamed({"BridgeProbe"}));
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    // Refusing the 40-level shared array walks a million values first; sanitizer builds take their time.
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 1; }, 90s));
    // The script caught each refusal and recorded its name and message, one text per case.
    const Value results = *probe->calls()[0].value(0);
    // A cycle is refused however deep. The 40-level shared array, walked once per path, and the
    // sparse array of length 4294967295 both pass one million values. 70 levels pass 64. 100 texts
    // of 1048575 characters, 104857500 bytes in all, pass 67108864.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"getter", "getter: Error: getter boom"},
        {"array getter", "array getter: Error: index boom"},
        {"proxy trap", "proxy trap: Error: trap boom"},
        {"cyclic", "cyclic: TypeError: cyclic argument"},
        {"cycle 30 deep", "cycle 30 deep: TypeError: cyclic argument"},
        {"shared 40 levels", "shared 40 levels: RangeError: argument too large: more than 1000000 values"},
        {"sparse", "sparse: RangeError: argument too large: more than 1000000 values"},
        {"deep", "deep: RangeError: argument nested deeper than 64 levels"},
        {"many texts", "many texts: RangeError: argument too large: more than 67108864 bytes"},
    };
    ASSERT_EQ(results.size(), expected.size()) << results.dump();
    // Each text is checked as a prefix (rfind at 0), so a message may carry more after the
    // expected words.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(results[i].get<std::string>().rfind(expected[i].second, 0), 0u)
            << expected[i].first << ": " << results[i].get<std::string>();
    EXPECT_FALSE(probe->callbackCallable()) << "the method was never called with a refused argument";
    EXPECT_EQ(script.bridge().runtime().stashedFunctionCount(), 0u);
    EXPECT_EQ(script.bridge().runtime().valueStackTop(), 0);
}

TEST(Bridge, NestingUpToTheLimitConvertsAndTheLimitIsTheBridgesOwn) {
    ScriptHarness script(R"JS(
        host.registerApp('Quenlet', function () {
          var p = host.modules.BridgeProbe;
          function nest(n) { var v = 'core'; for (var i = 0; i < n; i++) { v = [v]; } return v; }
          p.record(nest(64));
          try { p.record(nest(65)); } catch (e) { p.record(e.name + ': ' + e.message); }
          var o = {}; p.record([o, o, o]);  // shared but acyclic: converted as copies
        });)JS",
                         modulesNamed({"BridgeProbe"}));
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 3; }));
    Value v = *probe->calls()[0].value(0);
    int depth = 0;
    while (v.is_array()) v = Value(v[0]), ++depth;
    EXPECT_EQ(depth, 64);
    EXPECT_EQ(v, "core");
    EXPECT_EQ(*probe->calls()[1].string(0), "RangeError: argument nested deeper than 64 levels");
    // The same object three times, which is not a cycle, converts as three empty objects.
    EXPECT_EQ(*probe->calls()[2].value(0), Value::parse("[{},{},{}]"));
}

TEST(Bridge, ErrorsInPostedWorkAndInConsoleAreTheScriptsAndTheBridgeGoesOn) {
    LogCapture log;
    ScriptHarness script(R"JS(
        host.registerApp('Quenlet', function () {
          var p = host.modules.BridgeProbe;
          p.answer(function () { throw new Error('thrown in a callback'); }, [1]);
          setTimeout(function () { throw new Error('thrown in a timer'); }, 1);
          var hostile = {}; Object.defineProperty(hostile, 'x', { enumerable: true, get: function () { throw new Error('x'); } });
          var selfish = []; selfish.push(selfish);
          console.log('console survives', hostile, selfish, { toString: null, valueOf: null });
          var delayed = 0;
          try { setTimeout(function () {}, { valueOf: function () { throw new Error('valueOf boom'); } }); }
          catch (e) { delayed = e.message; }
          setTimeout(function () { p.record(delayed); }, 20);
        });)JS",
                         modulesNamed({"BridgeProbe"}));
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 1; }));
    // setTimeout with a delay whose valueOf throws fails at the call site. The catch keeps the
    // message, and a timer records it 20 ms later.
    EXPECT_EQ(*probe->calls()[0].string(0), "valueOf boom");
    // A throw in a callback and one in a timer are each logged once with their context.
    // console.log with a throwing getter, a self-containing array and an object lacking toString
    // and valueOf still ends normally.
    EXPECT_EQ(log.countContaining("Script error in a callback: Error: thrown in a callback"), 1);
    EXPECT_EQ(log.countContaining("Script error in a timer: Error: thrown in a timer"), 1);
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return script.bridge().runtime().stashedFunctionCount() == 0; }));
    EXPECT_EQ(script.bridge().runtime().valueStackTop(), 0);
}

TEST(Bridge, ALoneSurrogateIsToldToTheModuleThroughTheStrictText) {
    ScriptHarness script(R"JS(
        host.registerApp('Quenlet', function () {
          var p = host.modules.BridgeProbe;
          p.record('a\ud800b'); p.record('\udfff'); p.record('\ud83d\ude00'); p.record('\ufffd');
        });)JS",
                         modulesNamed({"BridgeProbe"}));
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 4; }));
    const auto calls = probe->calls();
    // strictString is absent for text holding a lone surrogate, high or low, while string keeps
    // the lossy U+FFFD reading.
    EXPECT_EQ(calls[0].strictString(0), std::nullopt);
    EXPECT_EQ(calls[0].string(0),
              "a\xef\xbf\xbd"
              "b")
        << "the lossy reading stays for texts";
    EXPECT_EQ(calls[1].strictString(0), std::nullopt);
    EXPECT_EQ(calls[2].strictString(0), "\xf0\x9f\x98\x80");
    EXPECT_EQ(calls[3].strictString(0), "\xef\xbf\xbd") << "U+FFFD itself is a character like any other";
}

// A call whose arguments are all plain values is read without a protected call; an object among them sends
// the whole call the protected way. Both must read the same, past the few arguments kept in place too, and a
// plain call must still be refused when its texts together pass the limit.
TEST(Bridge, PlainArgumentsReadAsTheyDoBesideAnObject) {
    ScriptHarness script(R"JS(
        host.registerApp('Quenlet', function () {
          var p = host.modules.BridgeProbe;
          var plain = [null, undefined, 7, -1.5, 1e300, NaN, true, false, '', 'text', 'a\ud800b', '\u4e2d'];
          p.record.apply(p, plain);
          p.record.apply(p, plain.concat([{}]));
          var half = 'x'; for (var i = 0; i < 25; i++) { half += half; }
          try { p.record(half, half + 'x', 1); } catch (e) { p.record(e.name + ': ' + e.message); }
        });)JS",
                         modulesNamed({"BridgeProbe"}));
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 3; }));
    const auto calls = probe->calls();
    // Index by index, the two calls must agree on absence, type, printed value and strict text, up
    // to all 12 plain values.
    const Arguments& plain = calls[0];
    const Arguments& beside = calls[1];
    ASSERT_EQ(plain.size(), 12u);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plain.isAbsent(i), beside.isAbsent(i));
        // NaN equals nothing, so values are compared by their type and text.
        const auto shown = [i](const Arguments& a) {
            const auto v = a.value(i);
            return v ? std::string(v->type_name()) + " " + v->dump() : "absent";
        };
        EXPECT_EQ(shown(plain), shown(beside));
        EXPECT_EQ(plain.strictString(i), beside.strictString(i));
    }
    EXPECT_TRUE(plain.isAbsent(0) && plain.isAbsent(1));
    EXPECT_TRUE(plain.value(2)->is_number_integer());
    EXPECT_TRUE(std::isnan(*plain.number(5)));
    EXPECT_EQ(plain.string(10),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(plain.strictString(10), std::nullopt) << "a lone surrogate is kept at its own index";
    EXPECT_EQ(plain.strictString(11), "\xe4\xb8\xad");
    // half is 2^25 = 33554432 characters. half plus half + 'x' makes 67108865 bytes, one past the
    // limit, though neither text passes it alone.
    EXPECT_EQ(calls[2].string(0)->rfind("RangeError: argument too large: more than 67108864 bytes", 0), 0u)
        << *calls[2].string(0);
    EXPECT_EQ(script.bridge().runtime().valueStackTop(), 0);
}

TEST(ScriptTimers, DelaysFollowTheUsualScriptRule) {
    using std::chrono::milliseconds;
    // Fractions are truncated toward zero. Zero, negatives, NaN, both infinities and anything
    // above 2147483647 become 1 ms.
    const struct {
        double given;
        long long expected;
    } cases[] = {
        {1500, 1500},
        {1.9, 1},
        {2147483647.0, 2147483647},
        {0, 1},
        {0.5, 1},
        {-5, 1},
        {2147483648.0, 1},
        {1e300, 1},
        {4611686018427387904.0, 1},
        {std::nan(""), 1},
        {std::numeric_limits<double>::infinity(), 1},
        {-std::numeric_limits<double>::infinity(), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(ScriptTimers::delayOf(c.given), milliseconds(c.expected)) << c.given;
}

TEST(ScriptTimers, ArgumentsAfterTheDelayReachTheFunctionEachTimeItFires) {
    ScriptHarness script(R"JS(
        host.registerApp('Quenlet', function () {
          var p = host.modules.BridgeProbe;
          var global = (function () { return this; })();
          var shared = { k: 1 };
          function list(args) { return Array.prototype.slice.call(args); }
          setTimeout(function (a, o) {
            p.record(['timeout', arguments.length, a, o === shared, this === global].concat(list(arguments).slice(2)));
          }, 1, 'A', shared, null, 2.5);
          var n = 0;
          var iv = setInterval(function (x, f) {
            p.record(['interval', arguments.length, x, f()]);
            if (++n === 3) { clearInterval(iv); }
          }, 1, 7, function () { return 'from a function argument'; });
          setTimeout(function () { p.record(['no extra', arguments.length]); }, 1);
          clearTimeout(setTimeout(function () { p.record('cleared'); }, 1, 'X'));
        });)JS",
                         modulesNamed({"BridgeProbe"}));
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 5; }));
    const auto values = reportedValues(*probe);
    const auto count = [&values](const char* json) {
        return std::count(values.begin(), values.end(), Value::parse(json));
    };
    // arguments.length is 4: 'A', the same shared object, then null and 2.5. `this` is the global
    // object.
    EXPECT_EQ(count(R"(["timeout", 4, "A", true, true, null, 2.5])"), 1) << Value(values).dump();
    // The interval fires 3 times, each time with 7 and the function argument, which it can call.
    EXPECT_EQ(count(R"(["interval", 2, 7, "from a function argument"])"), 3) << Value(values).dump();
    EXPECT_EQ(count(R"(["no extra", 0])"), 1) << Value(values).dump();
    // Every timer has fired once and gone, or been cleared: no bound function is left behind.
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return script.bridge().runtime().stashedFunctionCount() == 0; }));
    // Runs the main loop 20 ms more, so that a cleared timer or an unstopped interval would have
    // had time to record.
    Queue::runMainFor(20ms);
    EXPECT_EQ(probe->calls().size(), 5u) << "the cleared timer never ran, the interval stopped";
    EXPECT_EQ(script.bridge().runtime().valueStackTop(), 0);
}

TEST(SyntaxErrorNote, LinesAreCountedAsTheEngineCountsThem) {
    const struct {
        const char* source;
        long line;
        std::optional<std::string_view> expected;
    } cases[] = {
        {"a\nb\nc", 2, "b"},
        {"a\nb\nc", 3, "c"},
        {"a\r\nb\r\nc", 2, "b"},
        {"a\rb\rc", 3, "c"},
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         3, "c"},
        {"a\n\nc", 2, ""},
        {"a\n", 2, ""},
        {"a\nb", 3, std::nullopt},
        {"a", 0, std::nullopt},
        {"", 1, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SyntaxErrorNote::lineOf(c.source, c.line), c.expected) << c.source << " line " << c.line;
}

TEST(SyntaxErrorNote, ShowsTheLineCutAtACharacterBoundaryThenTheLanguageTheEngineReads) {
    const std::string hint = "    the engine reads ES5.1: no let/const, arrow functions, classes or template literals";
    EXPECT_EQ(SyntaxErrorNote::describe("var a;\nlet b = 1;\n", 2), "    line 2: let b = 1;\n" + hint);
    EXPECT_EQ(SyntaxErrorNote::describe("var a;", 5), hint) << "no such line: the hint alone";
    // A minified bundle is one long line; a cut never splits a character.
    const std::string longLine = std::string(SyntaxErrorNote::kShownBytes - 1, 'x') + "\xC3\xA9" + "tail";
    EXPECT_EQ(SyntaxErrorNote::describe(longLine, 1),
              "    line 1: " + std::string(SyntaxErrorNote::kShownBytes - 1, 'x') + " ...\n" + hint);
    const std::string exact(SyntaxErrorNote::kShownBytes, 'y');
    EXPECT_EQ(SyntaxErrorNote::describe(exact, 1), "    line 1: " + exact + "\n" + hint) << "not cut when it fits";
}

// What a script author meets first: each bad bundle, and the message the log then holds.
TEST(Bridge, TheFirstMistakesOfAScriptAuthorAreNamedInTheLog) {
    const std::string hint =
        "\n    the engine reads ES5.1: no let/const, arrow functions, classes or template literals";
    // Each case lists parts that must each appear in exactly one log record. A syntax error logs
    // the engine's message and line, then the line's text and the ES5.1 hint.
    const struct {
        const char* name;
        const char* source;
        std::vector<std::string> logged;
    } cases[] = {
        {"let",
         "var a = 1;\nlet b = 2;\n",
         {"Script error while compiling the bundle: SyntaxError: unterminated statement (line 2)\n",
          "\n    line 2: let b = 2;" + hint}},
        {"an arrow function reported on a later line",
         "host.registerApp('Quenlet', function () {\n  [1].map(x =>\n    x);\n});",
         {"SyntaxError: parse error (line 3)\n", "\n    line 3:     x);" + hint}},
        {"an arrow function",
         "host.registerApp('Quenlet', () => {});",
         {"SyntaxError: empty expression not allowed (line 1)\n",
          "\n    line 1: host.registerApp('Quenlet', () => {});" + hint}},
        {"a template literal",
         "var s = `hi`;",
         {"SyntaxError: invalid token (line 1)\n", "\n    line 1: var s = `hi`;" + hint}},
        {"a class", "class App {}", {"SyntaxError: parse error (line 1)\n", "\n    line 1: class App {}" + hint}},
        {"a module name the host lacks",
         "host.registerApp('Quenlet', function () { host.modules.BridgeProbes.record(1); });",
         {"Script error while running the application \"Quenlet\": ReferenceError: host.modules has no module "
          "'BridgeProbes'; the modules are: BridgeProbe, EmitterProbe\n"}},
        {"a misspelt event",
         "host.registerApp('Quenlet', function () { host.events('EmitterProbe').on('tik', function () {}); });",
         {"`tik` is not a supported event of EmitterProbe (its events: tick, tock)."}},
        {"events of a module that sends none",
         "host.registerApp('Quenlet', function () { host.events('BridgeProbe').on('x', function () {}); });",
         {"Error: host.events: module \"BridgeProbe\" sends no events"}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ScriptHarness script(c.source, modulesNamed({"BridgeProbe", "EmitterProbe"}));
        // Each part is waited for up to 5 seconds. On a failure, every record captured is printed.
        for (const auto& part : c.logged)
            EXPECT_TRUE(ScriptHarness::waitFor([&] { return log.countContaining(part) == 1; }, 5s))
                << c.name << ": no record holds\n"
                << part << "\nrecords:\n"
                << testing::PrintToString(log.texts());
    }
}

TEST(Bridge, HostModulesAnswersItsModulesAsAPlainObjectWouldAndThrowsForAnyOtherName) {
    ScriptHarness script(R"JS(
        host.registerApp('Quenlet', function () {
          var m = host.modules;
          var out = [];
          function attempt(f) { try { return f(); } catch (e) { return e.name + ': ' + e.message; } }
          out.push(attempt(function () { return m.BridgeProbes.record(1); }));
          out.push(attempt(function () { return typeof m.Missing; }));
          out.push('BridgeProbe' in m, 'Missing' in m, typeof m.EmitterProbe, typeof m.BridgeProbe.record);
          out.push(Object.keys(m).sort().join(), JSON.stringify(m), String(m), m.toString === Object.prototype.toString);
          var names = []; for (var k in m) { names.push(k); } out.push(names.sort().join());
          out.push(m.toJSON === undefined, m.then === undefined, m[Symbol('x')] === undefined);
          m.BridgeProbe.record(out);
        });)JS",
                         modulesNamed({"BridgeProbe", "EmitterProbe"}));
    auto probe = script.module<BridgeProbe>("BridgeProbe");
    ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->calls().size() == 1; }));
    // Unknown names throw a ReferenceError listing the modules, even under typeof. `in`, keys,
    // for-in, JSON.stringify and String act as on a plain object holding the modules, and toJSON,
    // then and a symbol key read undefined rather than throwing.
    EXPECT_EQ(*probe->calls()[0].value(0), Value::parse(R"([
        "ReferenceError: host.modules has no module 'BridgeProbes'; the modules are: BridgeProbe, EmitterProbe",
        "ReferenceError: host.modules has no module 'Missing'; the modules are: BridgeProbe, EmitterProbe",
        true, false, "object", "function",
        "BridgeProbe,EmitterProbe", "{\"BridgeProbe\":{},\"EmitterProbe\":{}}", "[object Object]", true,
        "BridgeProbe,EmitterProbe",
        true, true, true])"));
}

TEST(EventEmitter, AnUnsupportedEventIsWarnedOfWithItsModuleAndTheEventsItHas) {
    class Silent : public EventEmitter {
    public:
        std::vector<std::string> supportedEvents() const override { return {}; }
        std::vector<MethodExport> methodExports() override { return {}; }
    };
    const struct {
        std::shared_ptr<EventEmitter> emitter;
        const char* scriptName;
        std::vector<std::string> warned;
    } cases[] = {
        {std::make_shared<EmitterProbe>(),
         "EmitterProbe",
         {"`tik` is not a supported event of EmitterProbe (its events: tick, tock)."}},
        {std::make_shared<Silent>(),
         "Silent",
         {"`tik` is not a supported event of Silent (it sends no events).",
          "`tick` is not a supported event of Silent (it sends no events)."}},
        {std::make_shared<EmitterProbe>(),
         "",
         {"`tik` is not a supported event of this module (its events: tick, tock)."}},
    };
    // Each unsupported name warns once, with the module's script name ('this module' when it is
    // empty) and its events, or that it sends none. The listener is counted anyway.
    for (const auto& c : cases) {
        LogCapture log;
        c.emitter->setScriptName(c.scriptName);
        c.emitter->addListener("tik");
        c.emitter->addListener("tick");
        EXPECT_EQ(log.texts(), c.warned) << c.scriptName;
        EXPECT_EQ(c.emitter->listenerCount(), 2) << "the listener is still counted";
    }
}

TEST(ScriptRuntime, MisuseIsRefusedWithAClearErrorNotAHang) {
    // Answers the logic_error's text, or '<no error>' when the call returned normally.
    const auto messageOf = [](const std::function<void()>& misuse) {
        try {
            misuse();
        } catch (const std::logic_error& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    auto runtime = ScriptRuntime::create();
    std::string insideScript;
    // stop from inside sync would end the runtime under the running script; it must throw instead.
    runtime->sync([&](duk_context*) { insideScript = messageOf([&] { runtime->stop(); }); });
    EXPECT_NE(insideScript.find("while the script is running"), std::string::npos) << insideScript;

    // Off the main thread nothing may touch the heap, nor wait for a loop that nobody may be driving.
    auto offMain = std::async(std::launch::async, [&] {
        return std::vector<std::string>{messageOf([&] { runtime->sync([](duk_context*) {}); }),
                                        messageOf([&] { runtime->stop(); }),
                                        messageOf([] { ScriptRuntime::create(); })};
    });
    ASSERT_EQ(offMain.wait_for(10s), std::future_status::ready) << "misuse off the main thread hung";
    for (const auto& message : offMain.get())
        EXPECT_NE(message.find("off the main thread"), std::string::npos) << message;

    runtime->stop();
    runtime->stop();  // idempotent
    EXPECT_NE(messageOf([&] { runtime->sync([](duk_context*) {}); }).find("after stop()"), std::string::npos);
    // Posting after stop is accepted, but the work must never run. 50 ms of the main loop gives it
    // the chance to.
    runtime->post([](duk_context*) { ADD_FAILURE() << "posted after stop"; });
    Queue::runMainFor(50ms);
}

TEST(Bridge, EachModuleIsInvalidatedOnItsOwnQueueAfterItsQueuedCalls) {
    {
        ScriptHarness script(
            "host.registerApp('Quenlet', function () { for (var i = 0; i < 50; i++) host.modules.QueuedProbe.touch(); "
            "});",
            modulesNamed({"QueuedProbe"}));
        auto probe = script.module<QueuedProbe>("QueuedProbe");
        ASSERT_TRUE(ScriptHarness::waitFor([&] { return probe->touched == 50; }));
    }
    EXPECT_TRUE(QueuedProbe::invalidatedOnOwnQueue);
    EXPECT_EQ(QueuedProbe::touchesSeenAtInvalidate, 50);
}
