/*
 * Checks the UTF-8 and UTF-16 helpers on small byte strings, valid and malformed. Malformed input
 * is the main concern, since each helper treats it differently: decode_utf8 reports length 0,
 * utf16le_to_utf8 drops the unit and to_lower keeps the bytes.
 */
#include <gtest/gtest.h>

#include "core/text.h"

namespace ravlen {
namespace {

// Lays out 16-bit units low byte first, the order utf16le_to_utf8 reads, whatever the byte order
// of the machine.
Bytes units(std::initializer_list<std::uint16_t> us) {
    Bytes b;
    for (auto u : us) {
        b.push_back(static_cast<std::uint8_t>(u & 0xFF));
        b.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return b;
}

TEST(Text, Utf16Decoding) {
    struct Case { Bytes in; std::string out; };
    const Case cases[] = {
        {units({'a', 'b'}), "ab"},
        {units({0x00E9}), "\xC3\xA9"},                      // é
        {units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},      // surrogate pair
        {units({'x', 0xD83D, 'y'}), "xy"},                  // lone high surrogate dropped
        {units({0xDE00, 'z'}), "z"},                        // lone low surrogate dropped
        {Bytes{'q', 0, 'r'}, "q"},                          // odd trailing byte ignored
    };
    for (const auto& c : cases) EXPECT_EQ(utf16le_to_utf8(c.in), c.out);
    // Seven bytes make three characters of one, two and four bytes.
    EXPECT_EQ(utf8_length("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
    EXPECT_EQ(utf8_prefix("a\xC3\xA9" "b", 2), "a\xC3\xA9");
}

TEST(Text, DecodeUtf8) {
    struct Case {
        std::string text;
        std::size_t length;
        char32_t code_point;
    };
    const Case cases[] = {
        {"A", 1, U'A'},
        {"\xC3\xA9", 2, U'\u00E9'},
        {"\xE6\x97\xA5", 3, U'\u65E5'},
        {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
        {"\x80", 0, 0},                  // a lone continuation byte
        {"\xC3", 0, 0},                  // cut short
        {"\xC0\xAF", 0, 0},              // overlong "/"
        {"\xE0\x80\xAF", 0, 0},          // overlong "/"
        {"\xED\xA0\x80", 0, 0},          // an encoded surrogate
        {"\xF4\x90\x80\x80", 0, 0},      // above U+10FFFF
    };
    for (const Case& c : cases) {
        char32_t cp = 0;
        EXPECT_EQ(decode_utf8(c.text, 0, cp), c.length) << c.text;
        // For rejected input only the length counts; the zero code point in those rows is a filler
        // and is not compared.
        if (c.length != 0) {
            EXPECT_EQ(cp, c.code_point) << c.text;
        }
    }
}

TEST(Text, Trim) {
    EXPECT_EQ(trim("  a b \t\r\n"), "a b");
    // With nothing but white space there is no first character to keep, which is a separate path
    // in trim.
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim(""), "");
}

TEST(Text, LowerFoldsEveryScriptAndKeepsBadBytes) {
    EXPECT_EQ(to_lower("Photo.JPG"), "photo.jpg");
    EXPECT_EQ(to_lower("ÄÖÜ ÉTÉ"), "äöü été");
    // The last sigma becomes "σ" and not the word-final "ς", because folding sees one code point
    // at a time and knows no word ends.
    EXPECT_EQ(to_lower("ФОТО ΣΑΣ"), "фото σασ");
    EXPECT_EQ(to_lower("日本語 🔌"), "日本語 🔌");
    // A lone continuation byte, a truncated sequence and an overlong "/" pass through unchanged.
    EXPECT_EQ(to_lower(std::string("A\x80" "B\xC3", 4)), std::string("a\x80" "b\xC3", 4));
    // Both bytes fail to decode one after the other and are copied singly, so the overlong form
    // does not turn into a real "/".
    EXPECT_EQ(to_lower("\xC0\xAF"), "\xC0\xAF");
}

}  // namespace
}  // namespace ravlen
