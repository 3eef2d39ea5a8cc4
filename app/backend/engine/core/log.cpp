/*
 * Writes each log line under one mutex, so lines from different threads do not mix, to the sink if
 * one is set and otherwise to standard output.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace ravlen {
namespace {

std::mutex& output_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(std::string_view)>& log_sink() {
    static std::function<void(std::string_view)> sink;
    return sink;
}

}  // namespace

void log_line(std::string_view line) {
    std::lock_guard lock(output_mutex());
    if (log_sink()) {
        // The mutex is still held and is not recursive, so a sink must not call log_line or
        // set_log_sink itself.
        log_sink()(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void set_log_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(output_mutex());
    log_sink() = std::move(sink);
}

}  // namespace ravlen
