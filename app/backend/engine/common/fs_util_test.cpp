/*
 * Gives the decoders and the path reader small inputs with known answers, many of them broken or
 * unusual.
 */
#include "common/fs_util.h"

#include <gtest/gtest.h>

namespace ravlen {
namespace {

// Writes each unit low byte first, the order utf16le_to_utf8() reads.
Bytes units(std::initializer_list<std::uint16_t> us) {
    Bytes b;
    for (auto u : us) {
        b.push_back(static_cast<std::uint8_t>(u & 0xFF));
        b.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return b;
}

TEST(FsUtil, Utf16Decoding) {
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
    // 1 + 2 + 4 bytes make three code points.
    EXPECT_EQ(utf8_length("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
    // The literal is split because b is a hex digit and would join the escape before it.
    EXPECT_EQ(utf8_prefix("a\xC3\xA9" "b", 2), "a\xC3\xA9");
}

TEST(FsUtil, DosDateTime) {
    EXPECT_EQ(dos_datetime_text(0, 0), "1980-01-01 00:00:00");
    // Month 13 and day 0 are clamped to 12 and 1; the all-ones time is 31 hours, 63 minutes and 31
    // * 2 seconds.
    EXPECT_EQ(dos_datetime_text(static_cast<std::uint16_t>((44 << 9) | (13 << 5) | 0), 0xFFFF), "2024-12-01 31:63:62");
    EXPECT_EQ(dos_datetime_text(static_cast<std::uint16_t>((45 << 9) | (6 << 5) | 15), static_cast<std::uint16_t>((14 << 11) | (30 << 5) | 7)),
              "2025-06-15 14:30:14");
}

TEST(FsUtil, WindowsDrivePart) {
    // Forward slashes are accepted and kept in the answer, and a single leading separator names no
    // drive.
    const std::pair<const char*, const char*> cases[] = {
        {"E:\\Photos", "E:"},
        {"d:\\", "d:"},
        {"C:relative", "C:"},
        {"\\\\server\\share\\folder", "\\\\server\\share"},
        {"//server/share/folder", "//server/share"},
        {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share"},
        {"\\\\.\\E:", "\\\\.\\E:"},
        {"\\\\server", "\\\\server"},
        {"folder\\file", ""},
        {"\\rooted", ""},
        {"/media/usb", ""},
        {"", ""},
    };
    for (const auto& [path, drive] : cases) EXPECT_EQ(windows_drive_part(path), drive) << path;
}

}  // namespace
}  // namespace ravlen
