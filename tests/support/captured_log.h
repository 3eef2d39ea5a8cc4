/*
 * Collects log lines in memory by installing itself as the log sink on construction and clearing
 * the sink on destruction. The sink and the readers share one mutex, so lines may arrive from
 * other threads while a test looks.
 */
#pragma once
// The program's log lines (common/log.h), captured for one scope instead of going to standard
// output.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace ravlen::testing {

class CapturedLog {
public:
    CapturedLog() {
        set_log_sink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    // Runs before the members are destroyed, so the sink that captured this is replaced while
    // mutex_ and lines_ still exist.
    ~CapturedLog() { set_log_sink({}); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> snapshot() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Matches a whole line exactly, not a substring.
    bool has(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace ravlen::testing
