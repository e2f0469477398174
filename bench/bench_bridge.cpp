// Script-to-module calls per second for an empty method with a callback, beside the engine's own floor
// (the same loop calling a plain native function that does nothing), measured in one run.
#include "platform/bridge/Bridge.h"
#include "platform/bridge/ModuleRegistry.h"
#include "platform/bridge/ScriptRuntime.h"
#include "platform/foundation/Url.h"

#include <benchmark/benchmark.h>
#include <duktape.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace quenlet {

class BenchProbe : public Module {
public:
    std::vector<MethodExport> methodExports() override {
        return {
            {"", "empty:(Callback)callback", [](const Arguments& a) { a.callback(0)(Value::array()); }},
            {"", "done", [this](const Arguments&) {
                 std::lock_guard lock(mutex);
                 finished = true;
                 changed.notify_all();
             }},
        };
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
};
QUENLET_EXPORT_MODULE(BenchProbe)

}  // namespace quenlet

using namespace quenlet;

namespace {

constexpr int kBatch = 10000;

struct BridgeFixture {
    std::filesystem::path path = std::filesystem::temp_directory_path() / "quenlet-bench-bridge.jsbundle";
    std::unique_ptr<Bridge> bridge;
    std::shared_ptr<BenchProbe> probe;

    BridgeFixture() {
        std::ofstream(path) << R"JS(
            var probe = host.modules.BenchProbe;
            function runCalls(n) {
              var left = n;
              function answered() { if (--left === 0) { probe.done(); } }
              for (var i = 0; i < n; i++) { probe.empty(answered); }
            }
            function runFloor(n) {
              for (var i = 0; i < n; i++) { nop(answered); }
              function answered() {}
              probe.done();
            }
            host.registerApp('Quenlet', function () {});)JS";
        bridge = std::make_unique<Bridge>(Url::fileURL(path.string()).text(), std::nullopt,
                                          std::vector<ModuleRegistry::Entry>{*ModuleRegistry::shared().find("BenchProbe")});
        bridge->runApplication("Quenlet", std::nullopt);
        probe = std::dynamic_pointer_cast<BenchProbe>(bridge->module("BenchProbe"));
        bridge->runtime().sync([](duk_context* ctx) {
            duk_push_c_function(ctx, [](duk_context*) -> duk_ret_t { return 0; }, DUK_VARARGS);
            duk_put_global_string(ctx, "nop");
        });
    }
    ~BridgeFixture() {
        bridge.reset();
        std::filesystem::remove(path);
    }

    void runAndWait(const char* function) {
        {
            std::lock_guard lock(probe->mutex);
            probe->finished = false;
        }
        bridge->runtime().post([function](duk_context* ctx) {
            duk_get_global_string(ctx, function);
            duk_push_int(ctx, kBatch);
            duk_pcall(ctx, 1);
            duk_pop(ctx);
        });
        std::unique_lock lock(probe->mutex);
        probe->changed.wait(lock, [this] { return probe->finished; });
    }
};

BridgeFixture& fixture() {
    static BridgeFixture f;
    return f;
}

void BM_ModuleCallWithCallback(benchmark::State& state) {
    for (auto _ : state) fixture().runAndWait("runCalls");
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ModuleCallWithCallback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineFloorNativeCall(benchmark::State& state) {
    for (auto _ : state) fixture().runAndWait("runFloor");
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EngineFloorNativeCall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
