// What a burst of script calls with callbacks holds, and what stays once it has drained: for each kind of
// call, the heap bytes held per queued call at the end of the script's turn (all of them queued, none run yet
// on the main queue), the resident size at that point and once the answers are in, and the resident size
// after the loop has been idle for a while. Then what subscribing leaves: distinct event names subscribed and
// removed, and many listeners on one event (the time to subscribe them, and one event to all).
//
//   bench_bridge_memory [calls]     (default 300000; the names and listeners scale with it)
//
// Figures are this process's own; run it on a quiet machine and compare runs made side by side.

#include "platform/bridge/Bridge.h"
#include "platform/bridge/ScriptBoundary.h"
#include "platform/bridge/ScriptRuntime.h"
#include "platform/foundation/IdleTrim.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Queue.h"
#include "platform/foundation/Url.h"

#include <duktape.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

using namespace quenlet;
using namespace std::chrono_literals;

namespace {

constexpr const char kBundle[] = R"JS(
var T = host.modules.TcpSockets, D = host.modules.Des;
var tcp = host.events('TcpSockets');
var ready = 0, answered = 0, subscribeMs = 0, removeMs = 0;
function answer() { answered++; }
tcp.on('connect', function (e) { if (e.id === 1) { T.connect(2, '127.0.0.1', e.address.port, null); } });
tcp.on('connection', function () { ready = 1; });
tcp.on('data', function () {});
function writeEmpty(n) { for (var i = 0; i < n; i++) { T.write(1, '', answer); } }
function writeBlock(n) { for (var i = 0; i < n; i++) { T.write(2, 'QQ==', answer); } }
function encrypt(n) { for (var i = 0; i < n; i++) { D.encrypt('text', 'key', answer, answer); } }
function names(n) {
  for (var i = 0; i < n; i++) { tcp.on('never sent ' + i, answer).remove(); }
}
var many = [];
function listeners(n) {
  var start = Date.now();
  for (var i = 0; i < n; i++) { many.push(tcp.on('tick', answer)); }
  subscribeMs = Date.now() - start;
}
function removeListeners() {
  var start = Date.now();
  many.forEach(function (s) { s.remove(); });
  many = [];
  removeMs = Date.now() - start;
}
host.registerApp('Quenlet', function () { T.listen(1, '127.0.0.1', 0); });
)JS";

long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

// Heap bytes in use, in every arena and in blocks of their own.
long long heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

class Host {
public:
    Host() {
        std::ofstream(path_) << kBundle;
        bridge_ = std::make_unique<Bridge>(Url::fileURL(path_.string()).text(), std::nullopt);
        bridge_->runApplication("Quenlet", std::nullopt);
    }
    ~Host() {
        bridge_.reset();
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

    // Runs `code` as one turn of the script.
    void run(const std::string& code) {
        bridge_->runtime().sync([&code](duk_context* ctx) {
            if (!ScriptBoundary::protect(ctx, [&code](duk_context* c) -> duk_ret_t {
                    duk_eval_string_noresult(c, code.c_str());
                    return 0;
                }))
                std::fprintf(stderr, "script error: %s\n", duk_safe_to_string(ctx, -1));
            duk_pop(ctx);
        });
    }
    double number(const char* global) {
        double value = 0;
        bridge_->runtime().sync([&value, global](duk_context* ctx) {
            duk_get_global_string(ctx, global);
            value = duk_get_number_default(ctx, -1, 0);
            duk_pop(ctx);
        });
        return value;
    }
    // Drives the loop until `done`, checking it every few milliseconds; false after `timeout`.
    bool driveUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            Queue::runMainFor(5ms);
        }
        return true;
    }

private:
    std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                  ("quenlet-bench-memory-" + std::to_string(::getpid()) + ".jsbundle");
    std::unique_ptr<Bridge> bridge_;
};

// How long the loop is left idle before the resident size is read again.
constexpr auto kIdle = 3s;

// One burst of `calls` calls made by `function` in one turn; `answers` is how many callbacks it expects.
bool burst(Host& host, const char* label, const char* function, long calls, long answers) {
    const double answeredBefore = host.number("answered");
    (void)Queue::runMainUntilIdle(50ms, 10s);
    const long long heapBefore = heapInUse();
    const long rssBefore = statusKiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    host.run(std::string(function) + "(" + std::to_string(calls) + ")");
    const long long queuedBytes = heapInUse() - heapBefore;
    const long rssQueued = statusKiB("VmRSS");
    const bool drained = host.driveUntil(
        [&] { return host.number("answered") - answeredBefore >= static_cast<double>(answers); }, 300s);
    (void)Queue::runMainUntilIdle(50ms, 60s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long rssDrained = statusKiB("VmRSS");
    Queue::runMainFor(kIdle);
    const long rssIdle = statusKiB("VmRSS");
    std::printf("%-34s %7ld calls: %5lld B held per queued call; RSS KiB %7ld before, %7ld queued, "
                "%7ld drained (%.2f s), %7ld after %lld s idle\n",
                label, calls, queuedBytes / calls, rssBefore, rssQueued, rssDrained, seconds, rssIdle,
                static_cast<long long>(kIdle.count()));
    if (!drained) std::fprintf(stderr, "%s: only %.0f of %ld answers came\n", label,
                               host.number("answered") - answeredBefore, answers);
    return drained;
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300'000;
    if (calls <= 0) return 2;
    IdleTrim::shareOneArena();  // as the host does
    Log::setSink([](const LogRecord& record) {  // the warnings of names no module sends would drown the figures
        if (record.level == LogLevel::Error) std::fprintf(stderr, "%s\n", Log::format(record).c_str());
    });
    Host host;
    if (!host.driveUntil([&] { return host.number("ready") != 0; }, 10s)) {
        std::fprintf(stderr, "the loopback connection did not come up\n");
        return 1;
    }
    // One small burst first, so that pools and buffers have their working size before anything is counted.
    if (!burst(host, "warm-up, write(id, \"QQ==\", fn)", "writeBlock", 1000, 1000)) return 1;
    bool ok = burst(host, "write(id, \"\", fn), never answered", "writeEmpty", calls, 0);
    ok = burst(host, "write(id, \"QQ==\", fn), peer reads", "writeBlock", calls, calls) && ok;
    ok = burst(host, "Des.encrypt(text, key, ok, fail)", "encrypt", calls, calls) && ok;

    const long names = calls / 3;
    (void)Queue::runMainUntilIdle(50ms, 10s);
    const long rssBefore = statusKiB("VmRSS");
    const long long heapBefore = heapInUse();
    host.run("names(" + std::to_string(names) + ")");
    (void)Queue::runMainUntilIdle(50ms, 60s);
    const long long heldBytes = heapInUse() - heapBefore;
    const long rssDrained = statusKiB("VmRSS");
    Queue::runMainFor(kIdle);
    std::printf("%-34s %7ld names: %5lld B held per name after remove(); RSS KiB %7ld before, %7ld drained, "
                "%7ld after %lld s idle\n",
                "event names subscribed, removed", names, heldBytes / names, rssBefore, rssDrained,
                statusKiB("VmRSS"), static_cast<long long>(kIdle.count()));

    const long listeners = std::max(1L, calls / 15);
    host.run("listeners(" + std::to_string(listeners) + ")");
    (void)Queue::runMainUntilIdle(50ms, 60s);
    host.run("removeListeners()");
    (void)Queue::runMainUntilIdle(50ms, 60s);
    std::printf("%-34s %7ld listeners on one event: subscribed in %.0f ms, removed in %.0f ms\n", "listeners",
                listeners, host.number("subscribeMs"), host.number("removeMs"));
    return ok ? 0 : 1;
}
