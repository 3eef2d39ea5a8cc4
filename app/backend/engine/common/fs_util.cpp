/*
 * Turns names and time stamps as stored on disk into text, and joins or takes apart paths. The
 * functions share no state and do not call one another. Odd input is not refused: it is dropped,
 * clamped or shown as it stands.
 */
#include "common/fs_util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "common/text.h"

namespace ravlen {

std::string utf16le_to_utf8(ByteView units) {
    std::string out;
    const std::size_t n = units.size() / 2;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t u = units[2 * i] | (std::uint32_t{units[2 * i + 1]} << 8);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < n) {
                std::uint32_t lo = units[2 * i + 2] | (std::uint32_t{units[2 * i + 3]} << 8);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. When the next unit
                    // is no low surrogate, `i` stays put and that unit is decoded in its own
                    // right.
                    append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                    ++i;
                }
            }
            continue;  // a high surrogate without its partner is dropped
        }
        if (u >= 0xDC00 && u <= 0xDFFF) continue;  // a lone low surrogate is dropped
        append_utf8(out, u);
    }
    return out;
}

std::size_t utf8_length(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string utf8_prefix(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Tested at a lead byte before that byte is counted, so the cut does not fall inside a
            // character. A text of `count` code points or fewer comes back whole.
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

std::string dos_datetime_text(std::uint16_t date, std::uint16_t time) {
    // Seven bits of year reach from 1980 to 2107.
    const int year = ((date >> 9) & 0x7F) + 1980;
    const int month = std::clamp((date >> 5) & 0x0F, 1, 12);
    const int day = std::clamp(date & 0x1F, 1, 31);
    const int hour = (time >> 11) & 0x1F;
    const int minute = (time >> 5) & 0x3F;
    const int second = (time & 0x1F) * 2;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    return buf;
}

std::string join_display_path(const std::string& prefix, const std::string& name) {
    // The separator is a wchar_t on Windows, hence the cast.
    const char host = static_cast<char>(std::filesystem::path::preferred_separator);
    // Must come before back(), which is undefined on an empty string.
    if (prefix.empty()) return name;
    if (prefix.back() == '/' || prefix.back() == host) return prefix + name;
    return prefix + host + name;
}

std::string windows_drive_part(std::string_view path) {
    const auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() < 2) return {};
    if (is_sep(path[0]) && is_sep(path[1])) {
        // \\server\share, \\?\UNC\server\share, \\.\device, \\?\device
        std::string upper(path.substr(0, 8));
        // Normalised for the comparison alone, so //?/unc/ is recognised too; the result is cut
        // from `path` in its own spelling.
        for (char& c : upper) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::size_t start = upper == "\\\\?\\UNC\\" ? 8 : 2;
        std::size_t index = start;
        while (index < path.size() && !is_sep(path[index])) ++index;
        if (index == path.size()) return std::string(path);
        // For \\server\share\folder `index` is 8 and `end` stops at 14, which returns
        // \\server\share.
        std::size_t end = index + 1;
        while (end < path.size() && !is_sep(path[end])) ++end;
        return std::string(path.substr(0, end));
    }
    if (path[1] == ':') return std::string(path.substr(0, 2));
    return {};
}

}  // namespace ravlen
