#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quenlet {

enum class LogLevel { Info, Warning, Error };

// One entry of the system log or of the warning logger. `file` is empty for plain system-log lines.
struct LogRecord {
    LogLevel level = LogLevel::Info;
    std::string text;
    std::string file;
    int line = 0;
};

// The system log (plain lines) and the warning logger (level, file and line). Everything goes through one
// replaceable sink so tests can capture it; the default sink writes formatted lines to stderr.
class Log {
public:
    using Sink = std::function<void(const LogRecord&)>;

    static void system(std::string_view text);
    static void write(LogLevel level, std::string_view file, int line, std::string_view text);

    // Installs a sink and answers the previous one; an empty sink restores the stderr writer.
    // The sink is called under a lock: it must not log itself.
    static Sink setSink(Sink sink);

    // `YYYY-MM-DD HH:MM:SS.mmm quenlet[pid:tid] text`, with `[level] file:line ` before the text for the
    // warning logger.
    static std::string format(const LogRecord& record);

    static std::string_view baseName(std::string_view path);
};

}  // namespace quenlet

#define QUENLET_LOG_WARN(text) \
    ::quenlet::Log::write(::quenlet::LogLevel::Warning, ::quenlet::Log::baseName(__FILE__), __LINE__, (text))
#define QUENLET_LOG_ERROR(text) \
    ::quenlet::Log::write(::quenlet::LogLevel::Error, ::quenlet::Log::baseName(__FILE__), __LINE__, (text))
