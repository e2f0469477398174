/*
 * Replaces the global log sink for the lifetime of one object, stores each record under a mutex,
 * and puts the previous sink back on destruction. Every query works on a copied snapshot, so a
 * test can read while records keep arriving.
 */
#pragma once

#include "platform/foundation/Log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace quenlet::test {

// Captures every system-log and warning-logger record while it lives.
class LogCapture {
public:
    LogCapture() {
        // Captured records are not passed on to the replaced sink.
        previous_ = Log::setSink([this](const LogRecord& record) {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        });
    }
    // Each capture restores exactly what it replaced, so nested captures must end in reverse
    // order.
    ~LogCapture() { Log::setSink(std::move(previous_)); }
    // Copying is barred because the installed sink holds this object's address.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.text);
        return out;
    }
    // Counts exact matches of the whole text; countContaining below counts records that contain
    // the text anywhere.
    int count(const std::string& text) const {
        const auto all = texts();
        return static_cast<int>(std::count(all.begin(), all.end(), text));
    }
    int countContaining(const std::string& part) const {
        int n = 0;
        for (const auto& t : texts()) n += t.find(part) != std::string::npos;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
    Log::Sink previous_;
};

}  // namespace quenlet::test
