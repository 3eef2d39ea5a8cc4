/*
 * Pins down two lookups on found-file records with fixed examples: the rank read from a health
 * label, and the category, which falls back to the folder flag or the file name when the record
 * carries none.
 */
#include "records/record.h"

#include <gtest/gtest.h>

namespace ravlen {
namespace {

TEST(Record, HealthLabelsFallIntoFourLevels) {
    const struct {
        std::string_view label;
        HealthRank rank;
    } cases[] = {
        {"Intact File", HealthRank::good},
        {"100% Intact", HealthRank::good},
        {"Verified Intact", HealthRank::good},
        {"Likely Recoverable", HealthRank::likely},
        {"Partially Recoverable", HealthRank::partial},
        {"Metadata Only", HealthRank::poor},
        {"Signature Only \xE2\x80\x94 Unverified", HealthRank::poor},
        {"Intact (from a session)", HealthRank::good},
        {"", HealthRank::poor},
    };
    // Streaming the label names the failing row.
    for (const auto& c : cases) EXPECT_EQ(health_rank(c.label), c.rank) << c.label;
}

TEST(Record, CategoryIsTheRecordsOwnElseFromItsName) {
    Record carved;
    carved.filename = "x.bin";
    carved.category = "Images";
    EXPECT_EQ(effective_category(carved), "Images");
    // No category is set from here on, so the flag and then the upper-case extension must decide.
    Record folder;
    folder.filename = "DCIM";
    folder.is_dir = true;
    EXPECT_EQ(effective_category(folder), "Folder");
    Record fat;
    fat.filename = "HOLIDAY.JPG";
    EXPECT_EQ(effective_category(fat), "Images");
}

}  // namespace
}  // namespace ravlen
