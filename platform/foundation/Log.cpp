/*
 * Routes every log record through one replaceable sink, held behind one mutex; both are
 * function-local statics made on first use. When no sink is installed, the record is formatted,
 * ended with a newline, written to stderr and flushed.
 */
#include "platform/foundation/Log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quenlet {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

Log::Sink& currentSink() {
    static Log::Sink sink;
    return sink;
}

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Info: return "info";
        case LogLevel::Warning: return "warn";
        case LogLevel::Error: return "error";
    }
    // Reached only for a value outside the enumerators.
    return "info";
}

void deliver(const LogRecord& record) {
    std::lock_guard lock(sinkMutex());
    if (auto& sink = currentSink()) {
        sink(record);
        return;
    }
    // Formatting and writing happen under the lock, so each line reaches stderr whole, never
    // interleaved with another thread's.
    std::string line = Log::format(record);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void Log::system(std::string_view text) { deliver(LogRecord{LogLevel::Info, std::string(text), {}, 0}); }

void Log::write(LogLevel level, std::string_view file, int line, std::string_view text) {
    deliver(LogRecord{level, std::string(text), std::string(file), line});
}

Log::Sink Log::setSink(Sink sink) {
    std::lock_guard lock(sinkMutex());
    // The old sink is moved out before the new one is stored, so the caller gets it back intact.
    Sink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

std::string Log::format(const LogRecord& record) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // A time 5123 ms after the epoch gives 123 here.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    // localtime_r fills this caller-owned tm, so concurrent callers do not share a result buffer.
    localtime_r(&seconds, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    std::string out = stamp;
    out += " quenlet[" + std::to_string(::getpid()) + ":" + std::to_string(::syscall(SYS_gettid)) + "] ";
    // Warning-logger records carry the level, file and line; system lines show a level tag only
    // when it is not Info.
    if (!record.file.empty()) {
        out += "[";
        out += levelName(record.level);
        out += "] " + record.file + ":" + std::to_string(record.line) + " ";
    } else if (record.level != LogLevel::Info) {
        out += "[";
        out += levelName(record.level);
        out += "] ";
    }
    out += record.text;
    return out;
}

std::string_view Log::baseName(std::string_view path) {
    const auto slash = path.find_last_of('/');
    // "a/b/c.cpp" gives "c.cpp"; a path with no slash comes back whole.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace quenlet
