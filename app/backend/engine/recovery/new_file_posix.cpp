// A new file for recovered content, created only if nothing of that name exists.

#include "recovery/recovery.h"

namespace ravlen::detail {

std::FILE* open_new_file(const std::filesystem::path& path) { return std::fopen(path.c_str(), "wbx"); }

}  // namespace ravlen::detail
