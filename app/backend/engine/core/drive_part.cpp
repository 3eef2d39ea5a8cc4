/*
 * Cuts the drive prefix off a Windows path from its text alone, without asking the file system,
 * and returns it as it was written.
 */
#include "core/drive_part.h"

#include <cctype>

namespace ravlen {

std::string windows_drive_part(std::string_view path) {
    const auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() < 2) return {};
    if (is_sep(path[0]) && is_sep(path[1])) {
        // \\server\share, \\?\UNC\server\share, \\.\device, \\?\device
        std::string upper(path.substr(0, 8));
        for (char& c : upper) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // After the UNC prefix the server name starts at 8; otherwise the first component follows
        // the two separators, so "?" or "." counts as one.
        const std::size_t start = upper == "\\\\?\\UNC\\" ? 8 : 2;
        std::size_t index = start;
        while (index < path.size() && !is_sep(path[index])) ++index;
        if (index == path.size()) return std::string(path);
        std::size_t end = index + 1;
        while (end < path.size() && !is_sep(path[end])) ++end;
        return std::string(path.substr(0, end));
    }
    if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return std::string(path.substr(0, 2));
    return {};
}

}  // namespace ravlen
