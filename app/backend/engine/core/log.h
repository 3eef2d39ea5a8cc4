#pragma once
// The program's log: one line at a time on standard output, or into a sink that tests set.

#include <functional>
#include <string_view>

namespace ravlen {

// One line on standard output, flushed at once.
void log_line(std::string_view line);
// Tests capture log lines here instead (empty function: standard output again).
void set_log_sink(std::function<void(std::string_view)> sink);

}  // namespace ravlen
