// Windows: paths are UTF-16 inside; the engine's UTF-8 text is converted both ways here.
#include "platform/utf8_path.h"

#include "platform/windows_util.h"

namespace ravlen {

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(win::widen(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return win::narrow(path.native()); }

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    return ::_wfopen(path.c_str(), win::widen(mode).c_str());
}

}  // namespace ravlen
