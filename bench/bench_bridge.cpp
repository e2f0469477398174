// Script-to-module calls per second for an empty method with a callback, beside the engine's own floor
// (the same loop calling a plain native function that does nothing), measured in one run. Two modules take
// the calls: one on a serial queue of its own (as Des and PingWrapper) and one on the main queue (as
// TcpSockets), so the cost of each route shows against the same floor: the counter of_floor is a case's
// calls per second over the floor's.
#include "platform/bridge/Bridge.h"
#include "platform/bridge/ModuleRegistry.h"
#include "platform/bridge/ScriptRuntime.h"
#include "platform/foundation/Queue.h"
#include "platform/foundation/Url.h"

#include <benchmark/benchmark.h>
#include <duktape.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace quenlet {

// Names no queue: the bridge gives it a serial queue of its own.
class BenchProbe : public Module {
public:
    std::vector<MethodExport> methodExports() override {
        return {
            {"", "empty:(Callback)callback", [](const Arguments& a) { a.callback(0)(Value::array()); }},
            {"", "done",
             [this](const Arguments&) {
                 finished = true;
                 // Wakes the thread that drives the main loop, wherever this method runs.
                 Queue::main()->async([] {});
             }},
        };
    }
    std::atomic<bool> finished{false};
};
QUENLET_EXPORT_MODULE(BenchProbe)

// The same methods on the main queue.
class BenchMainProbe : public BenchProbe {
public:
    std::shared_ptr<Queue> methodQueue() const override { return Queue::main(); }
};
QUENLET_EXPORT_MODULE(BenchMainProbe)

}  // namespace quenlet

using namespace quenlet;

namespace {

constexpr int kBatch = 10000;

struct BridgeFixture {
    std::filesystem::path path = std::filesystem::temp_directory_path() / "quenlet-bench-bridge.jsbundle";
    std::unique_ptr<Bridge> bridge;
    std::shared_ptr<BenchProbe> probe;
    std::shared_ptr<BenchProbe> mainProbe;

    BridgeFixture() {
        std::ofstream(path) << R"JS(
            function runCalls(probe, n) {
              var left = n;
              function answered() { if (--left === 0) { probe.done(); } }
              for (var i = 0; i < n; i++) { probe.empty(answered); }
            }
            function runSerialCalls(n) { runCalls(host.modules.BenchProbe, n); }
            function runMainCalls(n) { runCalls(host.modules.BenchMainProbe, n); }
            function runFloor(n) {
              for (var i = 0; i < n; i++) { nop(answered); }
              function answered() {}
              host.modules.BenchProbe.done();
            }
            host.registerApp('Quenlet', function () {});)JS";
        auto& registry = ModuleRegistry::shared();
        bridge = std::make_unique<Bridge>(
            Url::fileURL(path.string()).text(), std::nullopt,
            std::vector<ModuleRegistry::Entry>{*registry.find("BenchProbe"), *registry.find("BenchMainProbe")});
        bridge->runApplication("Quenlet", std::nullopt);
        probe = std::dynamic_pointer_cast<BenchProbe>(bridge->module("BenchProbe"));
        mainProbe = std::dynamic_pointer_cast<BenchProbe>(bridge->module("BenchMainProbe"));
        bridge->runtime().sync([](duk_context* ctx) {
            duk_push_c_function(
                ctx, [](duk_context*) -> duk_ret_t { return 0; }, DUK_VARARGS);
            duk_put_global_string(ctx, "nop");
        });
    }
    ~BridgeFixture() {
        bridge.reset();
        std::filesystem::remove(path);
    }

    // Runs one batch and drives the main loop from this thread until `finisher` reports it done, as the
    // host's main thread would: main-queue modules run there.
    bool runAndWait(const char* function, BenchProbe& finisher) {
        finisher.finished = false;
        bridge->runtime().post([function](duk_context* ctx) {
            duk_get_global_string(ctx, function);
            duk_push_int(ctx, kBatch);
            duk_pcall(ctx, 1);
            duk_pop(ctx);
        });
        return Queue::runMainUntil([&] { return finisher.finished.load(); }, std::chrono::seconds(60));
    }
};

BridgeFixture& fixture() {
    static BridgeFixture f;
    return f;
}

// Calls per second of the floor, measured first in the run; the module cases report their share of it.
double floorRate = 0;

void runBatches(benchmark::State& state, const char* function, BenchProbe& finisher, bool isFloor) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!fixture().runAndWait(function, finisher)) {
            state.SkipWithError("a batch did not finish within 60 s");
            return;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double items = static_cast<double>(state.iterations()) * kBatch;
    state.SetItemsProcessed(static_cast<std::int64_t>(items));
    const double rate = elapsed.count() > 0 ? items / elapsed.count() : 0;
    if (isFloor)
        floorRate = rate;
    else if (floorRate > 0)
        state.counters["of_floor"] = rate / floorRate;
}

void BM_EngineFloorNativeCall(benchmark::State& state) { runBatches(state, "runFloor", *fixture().probe, true); }
BENCHMARK(BM_EngineFloorNativeCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModuleCallWithCallback(benchmark::State& state) {
    runBatches(state, "runSerialCalls", *fixture().probe, false);
}
BENCHMARK(BM_ModuleCallWithCallback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MainQueueModuleCallWithCallback(benchmark::State& state) {
    runBatches(state, "runMainCalls", *fixture().mainProbe, false);
}
BENCHMARK(BM_MainQueueModuleCallWithCallback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
