// macOS: the program's path from the loader; no elevation of the engine itself (raw reads
// go through the elevated helper); the terminal takes UTF-8 bytes as they are.

#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "platform/program.h"

namespace ravlen {

std::filesystem::path executable_path() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(buf.data(), ec);
    return ec ? std::filesystem::path(buf.data()) : resolved;
}

bool is_running_elevated() { return false; }

void prepare_console() {}

}  // namespace ravlen
