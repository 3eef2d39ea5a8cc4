#include <gtest/gtest.h>

#include "common/text.h"

namespace ravlen {
namespace {

TEST(Text, Trim) {
    EXPECT_EQ(trim("  a b \t\r\n"), "a b");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim(""), "");
}

TEST(Text, LowerFoldsEveryScriptAndKeepsBadBytes) {
    EXPECT_EQ(to_lower("Photo.JPG"), "photo.jpg");
    EXPECT_EQ(to_lower("ÄÖÜ ÉTÉ"), "äöü été");
    EXPECT_EQ(to_lower("ФОТО ΣΑΣ"), "фото σασ");
    EXPECT_EQ(to_lower("日本語 🔌"), "日本語 🔌");
    // A lone continuation byte, a truncated sequence and an overlong "/" pass through unchanged.
    EXPECT_EQ(to_lower(std::string("A\x80" "B\xC3", 4)), std::string("a\x80" "b\xC3", 4));
    EXPECT_EQ(to_lower("\xC0\xAF"), "\xC0\xAF");
}

}  // namespace
}  // namespace ravlen
