/*
 * Unpacks the bit fields of DOS date and time words into fixed-width text and joins display paths,
 * keeping no state between calls.
 */
#include "fat_family/fs_util.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>


namespace ravlen {

std::string dos_datetime_text(std::uint16_t date, std::uint16_t time) {
    const int year = ((date >> 9) & 0x7F) + 1980;
    const int month = std::clamp((date >> 5) & 0x0F, 1, 12);
    const int day = std::clamp(date & 0x1F, 1, 31);
    const int hour = (time >> 11) & 0x1F;
    const int minute = (time >> 5) & 0x3F;
    // Seconds are stored halved in five bits: 7 reads as 14, 31 as 62.
    const int second = (time & 0x1F) * 2;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    return buf;
}

std::string join_display_path(const std::string& prefix, const std::string& name) {
    const char host = static_cast<char>(std::filesystem::path::preferred_separator);
    // Must come first: back() on an empty string is undefined.
    if (prefix.empty()) return name;
    if (prefix.back() == '/' || prefix.back() == host) return prefix + name;
    return prefix + host + name;
}

}  // namespace ravlen
