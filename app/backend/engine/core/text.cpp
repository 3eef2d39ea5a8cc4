/*
 * Converts and measures UTF-8 text on plain byte strings. decode_utf8 and append_utf8 are the two
 * halves the conversions are built on: to_lower decodes a code point, folds it through
 * detail::lower_code_point and appends the result, while utf16le_to_utf8 joins surrogate pairs and
 * appends. Malformed input raises no error: to_lower keeps such bytes, and utf16le_to_utf8 drops
 * such units. The length and prefix functions do not validate; they count the bytes that start a
 * character.
 */
#include "core/text.h"

#include <algorithm>
#include <cstdio>

namespace ravlen {
namespace {

constexpr std::string_view WHITESPACE = " \t\n\r\v\f";

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// The position must lie inside the text, because its first byte is read before any length check.
// On a return of 0 the code point is left untouched.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    const std::size_t left = s.size() - i;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
        if (left < 2 || !is_cont(b(1))) return 0;
        cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        // The length test comes first, so the short-circuit keeps the following bytes from being
        // read past the end.
        if (left < 3 || !is_cont(b(1)) || !is_cont(b(2))) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) > 0x9F) return 0;  // UTF-16 surrogate
        cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !is_cont(b(1)) || !is_cont(b(2)) || !is_cont(b(3))) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
        cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
        return 4;
    }
    // What remains is a stray continuation byte (0x80..0xBF), 0xC0, 0xC1 or 0xF5..0xFF.
    return 0;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(WHITESPACE);
    return text.substr(first, last - first + 1);
}

std::string hex_upper(std::uint64_t value) {
    // A 64-bit value needs at most 16 digits and the terminating NUL.
    char text[24];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char c = text[pos];
        if (static_cast<unsigned char>(c) < 0x80) {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            ++pos;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text, pos, cp);
        if (len == 0) {
            // Only one byte is passed over, so a valid character right after a bad byte is still
            // found and folded.
            out += c;
            ++pos;
            continue;
        }
        append_utf8(out, detail::lower_code_point(cp));
        pos += len;
    }
    return out;
}

std::string utf16le_to_utf8(ByteView units) {
    std::string out;
    // Integer division leaves an odd trailing byte out.
    const std::size_t n = units.size() / 2;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t u = units[2 * i] | (std::uint32_t{units[2 * i + 1]} << 8);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < n) {
                std::uint32_t lo = units[2 * i + 2] | (std::uint32_t{units[2 * i + 3]} << 8);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
                    // step of i then passes over the low half; a unit that is not a low half is
                    // not consumed and gets decoded in the next round.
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
            // The cut falls only where a new character starts. For "aéb" and a count of 2 it is at
            // byte 3, after both bytes of "é". A count beyond the end returns the whole text.
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

}  // namespace ravlen
