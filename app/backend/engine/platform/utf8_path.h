#pragma once
// Paths from and to the program's own text. Every name the engine handles (a request's JSON, a
// record, a log line) is UTF-8, while std::filesystem::path(std::string), path::string() and the
// C runtime's narrow fopen read and write the system's narrow encoding, which on Windows is the
// ANSI code page: a folder named "Fotos Jörg" would not be found there, and "✓" not converted at
// all. Every conversion between the two goes through here (utf8_path_<system>.cpp).

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ravlen {

// The path that UTF-8 text names. On Linux and macOS the bytes are the name as they are (a name
// there may be any bytes, valid UTF-8 or not); on Windows the text is converted to UTF-16.
std::filesystem::path path_from_utf8(std::string_view text);

// A path's text in UTF-8: the bytes as they are on Linux and macOS, converted from UTF-16 on
// Windows (a unit that is no character there, such as a lone surrogate, becomes U+FFFD).
std::string path_to_utf8(const std::filesystem::path& path);

// std::fopen for a path (the wide form of the name on Windows). Null with errno set on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// A C stream owned by one scope: closed when the owner goes.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace ravlen
