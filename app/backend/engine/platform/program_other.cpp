// Unix systems other than Linux and macOS: no portable way to ask for the program's own path
// (executable_dir() then falls back to the working directory); no elevation; the console takes
// UTF-8 bytes as they are.

#include "platform/program.h"

namespace ravlen {

std::filesystem::path executable_path() { return {}; }

bool is_running_elevated() { return false; }

void prepare_console() {}

}  // namespace ravlen
