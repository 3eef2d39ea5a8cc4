#pragma once
// Helpers shared by the filesystem parsers (FAT, exFAT, NTFS): names stored as UTF-16LE and
// DOS-style date and time stamps.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace ravlen {

// Decodes UTF-16LE code units to UTF-8. Units that cannot be decoded (a lone or reversed
// surrogate, an odd trailing byte) are dropped; nothing is refused for its content.
std::string utf16le_to_utf8(ByteView units);

// Number of Unicode code points in a UTF-8 string that this program produced.
std::size_t utf8_length(const std::string& text);
// The first `count` code points of a UTF-8 string.
std::string utf8_prefix(const std::string& text, std::size_t count);

// "YYYY-MM-DD HH:MM:SS" from a DOS date and time. Month and day are clamped to 1..12 and
// 1..31; hour, minute and second are shown as stored (a time of 0xFFFF reads 31:63:62).
std::string dos_datetime_text(std::uint16_t date, std::uint16_t time);

// A display path inside a volume: `prefix` and `name` joined with the host's path separator,
// none added when the prefix already ends in "/" or that separator ("/" + name at the root;
// "/DCIM\IMG_0001.JPG" on Windows).
std::string join_display_path(const std::string& prefix, const std::string& name);

// The drive part of a Windows path, read the way Windows reads it on any system: "E:" for
// E:\Photos (the letter's case kept), "\\server\share" for a network path, "\\.\E:" for a
// volume path, "" for a relative path or one rooted on the current drive. "/" is taken for "\".
std::string windows_drive_part(std::string_view path);

}  // namespace ravlen
