#pragma once
// Helpers shared by the FAT and exFAT parsers: DOS-style date and time stamps and the display
// paths of entries inside a volume.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace ravlen {

// "YYYY-MM-DD HH:MM:SS" from a DOS date and time. Month and day are clamped to 1..12 and
// 1..31; hour, minute and second are shown as stored (a time of 0xFFFF reads 31:63:62).
std::string dos_datetime_text(std::uint16_t date, std::uint16_t time);

// A display path inside a volume: `prefix` and `name` joined with the host's path separator,
// none added when the prefix already ends in "/" or that separator ("/" + name at the root;
// "/DCIM\IMG_0001.JPG" on Windows).
std::string join_display_path(const std::string& prefix, const std::string& name);

}  // namespace ravlen
