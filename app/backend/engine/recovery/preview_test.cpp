/*
 * Checks the preview helpers against literal results: kinds and media types by name, and the exact
 * columns of the hex dump and its placeholder. The dump tests split the text into lines first,
 * then compare whole lines, slices and lengths.
 */
#include "recovery/preview.h"

#include <gtest/gtest.h>

namespace ravlen {
namespace {

// The text after the last line feed is kept even when empty, so a dump ending in a line feed would
// show up as one line too many.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
    out.push_back(text.substr(start));
    return out;
}

TEST(Preview, TypesByNameEnding) {
    const std::pair<const char*, const char*> cases[] = {
        {"Song.MP3", "audio"},   {"take.m4a", "audio"},    {"Photo.JPeG", "image"}, {"scan.bmp", "image"},
        {"archive.zip", "document"}, {"letter.DOCX", "document"}, {"notes.txt", "text"}, {"movie.mp4", "text"},
        {"mp3", "text"},         {"", "text"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(preview_type(name), type) << name;
}

TEST(Preview, HexDumpLayout) {
    Bytes twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(static_cast<std::uint8_t>('A' + i));
    // These two values lie just outside or below the printable range 32..126 and must appear as
    // dots.
    twenty[1] = 0x00;
    twenty[2] = 0x7F;
    const auto two = lines(hex_dump(twenty));
    // Stops the test here on a wrong count, because the lines are indexed next.
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], "00000000: 41 00 7F 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50   A..DEFGHIJKLMNOP");
    // Four bytes take 4 pairs and 3 gaps, 11 characters, leaving 37 of padding.
    EXPECT_EQ(two[1], "00000010: 51 52 53 54" + std::string(48 - 11, ' ') + "  QRST");
    // 10 for the offset, 48 for hex, 2 spaces and 16 characters.
    EXPECT_EQ(two[0].size(), 76u);

    const auto sixteen = lines(hex_dump(Bytes(300, 0xFF)));
    ASSERT_EQ(sixteen.size(), 16u);  // only the first 256 bytes are shown
    // The sixteenth line starts at 15 * 16 = 240, which is F0.
    EXPECT_EQ(sixteen[15].substr(0, 10), "000000F0: ");
    EXPECT_EQ(sixteen[15].substr(60), "................");
    EXPECT_EQ(hex_dump(Bytes(16, 'x')).find('\n'), std::string::npos);
}

TEST(Preview, PlaceholderKeepsItsUnpaddedHexColumn) {
    const auto two = lines(hex_dump_placeholder());
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], "00000000: 56 6F 72 6C 61 6E 74 68 69 61 73 20 52 65 63 6F  Vorlanthias Reco");
    EXPECT_EQ(two[1], "00000010: 76 65 72 79 20 45 6E 67 69 6E 65 20 56 31 2E 30  very Engine V1.0");
    // One less than a padded line, as the hex column stays at 47.
    EXPECT_EQ(two[1].size(), 75u);
}

TEST(Preview, MediaTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.mp3", "audio/mpeg"},   {"B.WAV", "audio/x-wav"},     {"c.flac", "audio/flac"},
        {"d.jpg", "image/jpeg"},   {"e.png", "image/png"},       {"f.pdf", "application/pdf"},
        {"g.mp4", "video/mp4"},    {"h.unknownext", "application/octet-stream"},
        {"noext", "application/octet-stream"}, {"trailing.", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(media_type(name), type) << name;
}

}  // namespace
}  // namespace ravlen
