// Linux and macOS: a path is a string of bytes, and the engine's text is used as it stands, so a
// name that is not valid UTF-8 still opens the file it came from.
#include "platform/utf8_path.h"

namespace ravlen {

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::FILE* open_file(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

}  // namespace ravlen
