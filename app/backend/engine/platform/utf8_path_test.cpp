/*
 * Checks the conversions between UTF-8 text and paths, first in memory and then against a real
 * file. Expected values come from reference_path(), which goes through char8_t and not through the
 * functions under test, so a mistake made alike in both directions cannot cancel itself out.
 */
#include "platform/utf8_path.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravlen {
namespace {
namespace fs = std::filesystem;

// A char8_t string is read as UTF-8 by std::filesystem on every system: the reference here.
fs::path reference_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// The literal is split before the "e" because a hex escape takes as many hex digits as follow, and
// "e" would become part of \x9F.
const std::string NAME = "stra\xC3\x9F" "e \xE2\x9C\x93.jpg";  // "straße ✓.jpg"

TEST(Utf8Path, ConvertsTextBothWays) {
    const std::string cases[] = {
        "",
        "plain/photo.jpg",
        "Fotos J\xC3\xB6rg/" + NAME,
        "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE/\xF0\x9F\x93\xB7 \xE5\x86\x99\xE7\x9C\x9F.heic",  // Cyrillic, emoji, CJK
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(path_from_utf8(text).native(), reference_path(text).native()) << text;
        EXPECT_EQ(path_to_utf8(reference_path(text)), text) << text;
    }
    const fs::path nested = path_from_utf8("Fotos J\xC3\xB6rg/" + NAME);
    EXPECT_EQ(path_to_utf8(nested.filename()), NAME);
    EXPECT_EQ(path_to_utf8(nested.parent_path()), "Fotos J\xC3\xB6rg");
}

TEST(Utf8Path, NamesTheFileOnDisk) {
    const fs::path dir = fs::temp_directory_path() / ("ravlen_utf8_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const fs::path file = dir / path_from_utf8(NAME);
    std::FILE* out = open_file(file, "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_GE(std::fputs("jpeg", out), 0);
    std::fclose(out);
    std::vector<std::string> listed;
    // The name is read back from the directory, which shows what open_file really created.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) listed.push_back(path_to_utf8(entry.path().filename()));
    EXPECT_EQ(listed, std::vector<std::string>{NAME});
    std::FILE* in = open_file(path_from_utf8(path_to_utf8(dir) + "/" + NAME), "rb");
    ASSERT_NE(in, nullptr);
    char text[8] = {};
    // Four of the eight zeroed bytes are filled, so the rest terminate the text for the comparison
    // below.
    EXPECT_EQ(std::fread(text, 1, sizeof text, in), 4u);
    std::fclose(in);
    EXPECT_EQ(std::string(text), "jpeg");
    EXPECT_EQ(open_file(dir / "missing", "rb"), nullptr);
    fs::remove_all(dir);
}

// Names on Linux and macOS are bytes: one that is not UTF-8 keeps every byte.
TEST(Utf8Path, PosixNamesKeepTheirBytes) {
    if (fs::path::preferred_separator != '/') GTEST_SKIP() << "Windows names are UTF-16: only text names a file there";
    // FF and FE never occur in UTF-8, and the final C3 starts a two-byte sequence that has no
    // second byte.
    const std::string bytes = "dir/\xFF\xFE name \xC3";
    EXPECT_EQ(path_from_utf8(bytes).native(), reference_path(bytes).native());
    EXPECT_EQ(path_to_utf8(reference_path(bytes)), bytes);
}

}  // namespace
}  // namespace ravlen
