/*
 * Checks both functions against tables that hold each name beside its expected answer; the name is
 * printed when a row fails.
 */
#include <gtest/gtest.h>

#include "categorize/categorize.h"

namespace ravlen {
namespace {

TEST(Categorize, ByLastExtensionWithoutRegardToCase) {
    // The Cyrillic names show that letters outside ASCII before the dot do not disturb the lookup:
    // .JPEG is found, while .PDF has no row in the table and falls to Documents.
    const std::pair<const char*, const char*> cases[] = {
        {"IMG_0001.JPG", "Images"},      {"song.Mp3", "Audio"},         {"clip.mov", "Videos"},
        {"budget.xlsx", "Spreadsheets"}, {"talk.key", "Presentations"}, {"app.sqlite3", "Databases"},
        {"backup.tar.gz", "Archives"},   {"main.cpp", "Code"},          {"notes.txt", "Documents"},
        {"ОТЧЁТ.PDF", "Documents"},      {"ФОТО.JPEG", "Images"},       {"Makefile", "Documents"},
        {".bashrc", "Documents"},        {"ends-with-dot.", "Documents"}, {".", "Documents"},
        {"", "Documents"},               {"photo.jpg.txt", "Documents"}, {"report.txt.jpg", "Images"},
    };
    for (const auto& [name, category] : cases) EXPECT_EQ(categorize_file(name), category) << name;
}

TEST(Categorize, WhichFoldersAWalkSkips) {
    // Several of the false rows are near misses: builds is not build, and myapp and app lack the
    // dot of .app. An empty name matches no rule and is not skipped.
    const std::pair<const char*, bool> cases[] = {
        {".Trash", false},       {".trash", true},        {".Trashes", true},
        {".git", true},          {".anything", true},     {"node_modules", true},
        {"Node_Modules", true},  {"NODE_MODULES", true},  {"code cache", true},
        {"Caches", true},        {"DerivedData", true},   {"Summer.photoslibrary", true},
        {"Tool.APP", true},      {"Kit.Framework", true}, {"Documents", false},
        {"builds", false},       {"myapp", false},        {"Photos library", false},
        {"app", false},          {"", false},
    };
    for (const auto& [name, skipped] : cases) EXPECT_EQ(should_skip_dir(name), skipped) << name;
}

}  // namespace
}  // namespace ravlen
