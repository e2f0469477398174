// The script text codec that bundles start with (examples/base64text.js), run in the engine as a bundle runs
// it, beside the codec it replaced, which built its output a character at a time in script: encode/decode of
// text (ASCII, accented, Chinese and emoji mixed) and fromBytes/toBytes of bytes 0-255, at a few sizes. The
// full sizes are 1.5 MiB of text and 1 MiB of bytes; the old codec is quadratic and takes minutes there, so
// `--benchmark_filter=/65536/` gives a quick run. A table of milliseconds per MB and the speed-up at each size
// measured for both follows the usual output.
#include "platform/bridge/Bridge.h"
#include "platform/bridge/ScriptRuntime.h"
#include "platform/foundation/Queue.h"
#include "platform/foundation/Url.h"

#include <benchmark/benchmark.h>
#include <duktape.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

using namespace quenlet;

namespace {

// The codec as it was, for the baseline.
constexpr const char* kOldCodec = R"JS(
var OldBase64Text = (function () {
  var ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  function fromBytes(bytes) {
    var out = "";
    for (var i = 0; i < bytes.length; i += 3) {
      var n = (bytes.charCodeAt(i) << 16) | ((bytes.charCodeAt(i + 1) || 0) << 8) | (bytes.charCodeAt(i + 2) || 0);
      out += ALPHABET.charAt(n >> 18) + ALPHABET.charAt((n >> 12) & 63) +
             (i + 1 < bytes.length ? ALPHABET.charAt((n >> 6) & 63) : "=") +
             (i + 2 < bytes.length ? ALPHABET.charAt(n & 63) : "=");
    }
    return out;
  }
  function toBytes(base64) {
    var out = "", bits = 0, count = 0;
    for (var i = 0; i < base64.length; i++) {
      var v = ALPHABET.indexOf(base64.charAt(i));
      if (v < 0) { continue; }
      bits = (bits << 6) | v;
      count += 6;
      if (count >= 8) {
        count -= 8;
        out += String.fromCharCode((bits >> count) & 255);
      }
    }
    return out;
  }
  return {
    fromBytes: fromBytes,
    toBytes: toBytes,
    encode: function (text) { return fromBytes(unescape(encodeURIComponent(text))); },
    decode: function (base64) { return decodeURIComponent(escape(toBytes(base64))); }
  };
})();
)JS";

// Inputs, made once per operation and size outside the timed calls; `run` is what is timed.
constexpr const char* kDriver = R"JS(
var codecs = {old: OldBase64Text, "new": Base64Text};
var inputs = {}, last;
function text(size) {
  var unit = "Gr\u00fc\u00dfe aus K\u00f6ln, \u4e16\u754c \ud83d\udc4b and plain ASCII words fill most of a line.\n";
  var unitBytes = new TextEncoder().encode(unit).length;
  return unit.repeat(Math.floor(size / unitBytes));
}
function bytes(size) {
  var u = new Uint8Array(size), x = 12345, pieces = [];
  for (var i = 0; i < size; i++) { x = (x * 1103515245 + 12345) & 0x7fffffff; u[i] = x >> 16; }
  for (i = 0; i < size; i += 2048) { pieces.push(String.fromCharCode.apply(null, u.subarray(i, i + 2048))); }
  return pieces.join("");
}
// The input of `operation` at `size`; answers its size in bytes (of the text's UTF-8, or of the bytes).
function prepare(operation, size) {
  var key = operation + "/" + size, input, measured;
  if (operation === "encode" || operation === "decode") {
    input = text(size);
    measured = new TextEncoder().encode(input).length;
    if (operation === "decode") { input = Base64Text.encode(input); }
  } else {
    input = bytes(size);
    measured = size;
    if (operation === "toBytes") { input = Base64Text.fromBytes(input); }
  }
  inputs[key] = input;
  return measured;
}
function run(codec, operation, size) { last = codecs[codec][operation](inputs[operation + "/" + size]); }
// Every case once at the smallest size before any is timed: the first megabytes a process allocates cost more
// than later ones, which would weigh on whichever case came first.
function warmUp(size) {
  ["encode", "decode", "fromBytes", "toBytes"].forEach(function (operation) {
    prepare(operation, size);
    run("old", operation, size);
    run("new", operation, size);
  });
}
host.registerApp("Quenlet", function () {});
)JS";

// Reads the whole file as bytes; throws with the path in the message when it cannot be opened,
// which here is a missing examples/base64text.js.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds one bridge with a bundle made of the new codec, the old one and the driver, loads it, and
// warms every case up; all benchmark cases share it through fixture().
struct CodecFixture {
    std::filesystem::path path = std::filesystem::temp_directory_path() / "quenlet-bench-base64text.jsbundle";
    std::unique_ptr<Bridge> bridge;

    CodecFixture() {
        // Order matters: the driver's top-level `codecs` object reads Base64Text and OldBase64Text
        // while the bundle loads, so both codecs must come before kDriver in the file.
        std::ofstream(path) << readFile(std::filesystem::path(QUENLET_SOURCE_DIR) / "examples" / "base64text.js")
                            << kOldCodec << kDriver;
        // No modules are registered; the bundle only needs the engine and `host.registerApp`.
        bridge = std::make_unique<Bridge>(Url::fileURL(path.string()).text(), std::nullopt,
                                          std::vector<ModuleRegistry::Entry>{});
        // The registered app body is empty; running the main queue until idle lets the load finish
        // before warmUp is called.
        bridge->runApplication("Quenlet", std::nullopt);
        (void)Queue::runMainUntilIdle();
        // 1 << 16 is 65536, the smallest size main registers, so warm-up covers each operation
        // with both codecs.
        call("warmUp", 1 << 16);
    }
    // The bridge goes first, so the runtime is gone before its bundle file is removed.
    ~CodecFixture() {
        bridge.reset();
        std::filesystem::remove(path);
    }

    // Calls the global `function` with `args`; answers its number result, or throws with the script's error.
    template <class... Args>
    double call(const char* function, Args... args) {
        // Stays 0 when the function answers anything but a number; `run` answers nothing, so only
        // `prepare`'s byte count is ever used.
        double result = 0;
        std::string error;
        // The error is kept as a string and thrown only after sync returns, outside the engine
        // callback.
        bridge->runtime().sync([&](duk_context* ctx) {
            duk_get_global_string(ctx, function);
            (pushArgument(ctx, args), ...);
            // sizeof...(Args) is the argument count pushed just above. Success or failure, one
            // value (result or error) is left on the stack, which the pop below removes.
            if (duk_pcall(ctx, sizeof...(Args)) != DUK_EXEC_SUCCESS)
                error = duk_safe_to_string(ctx, -1);
            else
                result = duk_is_number(ctx, -1) ? duk_get_number(ctx, -1) : 0;
            duk_pop(ctx);
        });
        if (!error.empty()) throw std::runtime_error(error);
        return result;
    }

private:
    // call only passes C strings and ints, and these overloads pick the matching push for each.
    static void pushArgument(duk_context* ctx, const char* text) { duk_push_string(ctx, text); }
    static void pushArgument(duk_context* ctx, int number) { duk_push_int(ctx, number); }
};

// Built on first use, once per process, so loading and warm-up fall outside every timed loop.
CodecFixture& fixture() {
    static CodecFixture f;
    return f;
}

// The bytes each call handles, by operation and size, for the table at the end.
std::map<std::pair<std::string, int>, double> inputBytes;

// prepare runs before the `for (auto _ : state)` loop, so only `run` is timed. For encode at 65536
// the text is the unit repeated floor(65536 / unit's UTF-8 length) times, and its UTF-8 length is
// what is counted. Any script error skips the case with its message.
void runCodec(benchmark::State& state, const char* codec, const char* operation, int size) {
    double bytes = 0;
    try {
        bytes = fixture().call("prepare", operation, size);
        for (auto _ : state) fixture().call("run", codec, operation, size);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    // Bytes per call times iterations, so the usual output shows throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * static_cast<double>(state.iterations())));
    // Old and new write the same value under one key, so each (operation, size) appears once in
    // the table.
    inputBytes[{operation, size}] = bytes;
}

// Google Benchmark's own time per iteration, kept as it reports each case.
class TableReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by the registered name, e.g. "encode/new/65536"; seconds per iteration come from real
    // time over iterations. Failed runs and aggregates are left out.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                seconds_[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }

    // Rows follow the map order, by operation name and then size. ms/MB is seconds × 1000 / (bytes
    // / 1e6): 0.005 s for 1,000,000 bytes prints 5.00.
    void printTable() const {
        std::printf("\n%-10s %10s %14s %14s %10s\n", "operation", "bytes", "old ms/MB", "new ms/MB", "speed-up");
        for (const auto& [key, bytes] : inputBytes) {
            const auto& [operation, size] = key;
            const double megabytes = bytes / 1e6;
            const auto fresh = find(operation, size, "new");
            const auto old = find(operation, size, "old");
            // A row needs the new codec's time; without the old one (failed or filtered out) its
            // columns show "-".
            if (fresh <= 0) continue;
            char oldText[32] = "-", ratio[32] = "-";
            if (old > 0) {
                std::snprintf(oldText, sizeof oldText, "%.1f", old * 1e3 / megabytes);
                // Rounded to a whole number: 2.4 s old against 0.012 s new prints "200x".
                std::snprintf(ratio, sizeof ratio, "%.0fx", old / fresh);
            }
            std::printf("%-10s %10.0f %14s %14.2f %10s\n", operation.c_str(), bytes, oldText, fresh * 1e3 / megabytes,
                        ratio);
        }
    }

private:
    // Rebuilds the name main registered; 0 means not measured, which printTable treats as absent.
    double find(const std::string& operation, int size, const char* codec) const {
        const auto it = seconds_.find(operation + "/" + codec + "/" + std::to_string(size));
        return it == seconds_.end() ? 0 : it->second;
    }
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    // 3 << 19 = 1,572,864 bytes.
    constexpr int kText = 3 << 19;  // 1.5 MiB
    constexpr int kBytes = 1 << 20;
    for (const char* operation : {"encode", "decode", "fromBytes", "toBytes"}) {
        // Only encode and decode start with 'e' or 'd'; they take text, while fromBytes and
        // toBytes use kBytes.
        const int full = operation[0] == 'e' || operation[0] == 'd' ? kText : kBytes;
        // Three sizes each: 65536, 262144 and the full size, so a filter on /65536/ keeps one size
        // of every case.
        for (int size : {1 << 16, 1 << 18, full}) {
            for (const char* codec : {"old", "new"}) {
                const std::string name = std::string(operation) + "/" + codec + "/" + std::to_string(size);
                // Real time, since each call waits on the runtime through sync rather than doing
                // the work on the benchmark's own thread.
                benchmark::RegisterBenchmark(name.c_str(), runCodec, codec, operation, size)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    // Parses --benchmark_filter and the other flags before anything runs.
    benchmark::Initialize(&argc, argv);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed after every case has run, once inputBytes and the reporter's times are complete.
    reporter.printTable();
    benchmark::Shutdown();
    return 0;
}
