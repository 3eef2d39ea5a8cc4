/*
 * Builds the message for an errno value and throws the exception type that fits it, so callers can
 * catch by kind.
 */
#include "core/errors.h"

#include <cerrno>
#include <cstring>

namespace ravlen {

OsError::OsError(int error_number, const std::string& text)
    : std::runtime_error(text), error_number_(error_number) {}

std::string os_error_text(int error_number, const std::string& path) {
    std::string text = "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
    if (!path.empty()) text += ": '" + path + "'";
    return text;
}

void throw_os_error(int error_number, const std::string& path) {
    const std::string text = os_error_text(error_number, path);
    // Both codes become one type, but the exception keeps the number, so error_number() still
    // tells them apart.
    if (error_number == EACCES || error_number == EPERM) throw PermissionError(error_number, text);
    if (error_number == ENOENT) throw NotFoundError(error_number, text);
    throw OsError(error_number, text);
}

}  // namespace ravlen
