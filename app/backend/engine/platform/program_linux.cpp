// Linux: the program's path from /proc/self/exe; no elevation (the raw tests that need it
// are Windows-only); the console takes UTF-8 bytes as they are.

#include <unistd.h>

#include <climits>

#include "platform/program.h"

namespace ravlen {

std::filesystem::path executable_path() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

bool is_running_elevated() { return false; }

void prepare_console() {}

}  // namespace ravlen
