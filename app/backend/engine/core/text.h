#pragma once
// Small text helpers for names, paths and tool output: trimming and case folding of UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace ravlen {

// `text` without leading and trailing white space (space, tab, line feed, carriage return,
// vertical tab, form feed).
std::string_view trim(std::string_view text);

// A number in upper-case hexadecimal digits, without leading zeros or prefix ("1F" for 31).
std::string hex_upper(std::uint64_t value);

// Lower-case form of UTF-8 text. Letters of every script are folded one code point at a time
// (so "ФОТО.JPG" gives "фото.jpg"), which makes "without regard to case" work for names that
// users write in their own language. Bytes that are not valid UTF-8 are kept as they are.
std::string to_lower(std::string_view text);

// The well-formed UTF-8 sequence at text[pos]: its length (1 to 4) with its code point in `cp`,
// or 0 when the byte at pos does not start one. Overlong forms, encoded surrogates, values above
// U+10FFFF and sequences cut short are not well-formed.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp);

// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Decodes UTF-16LE code units to UTF-8. Units that cannot be decoded (a lone or reversed
// surrogate, an odd trailing byte) are dropped; nothing is refused for its content.
std::string utf16le_to_utf8(ByteView units);

// Number of Unicode code points in a UTF-8 string that this program produced.
std::size_t utf8_length(const std::string& text);
// The first `count` code points of a UTF-8 string.
std::string utf8_prefix(const std::string& text, std::size_t count);

namespace detail {
// The lower-case form of one code point beyond ASCII, from the platform's Unicode case tables
// (text_posix.cpp, text_windows.cpp); unchanged where they know none.
char32_t lower_code_point(char32_t code_point);
}  // namespace detail

}  // namespace ravlen
