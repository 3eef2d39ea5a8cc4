/*
 * Checks DOS stamp decoding with a zero stamp, out-of-range fields and an ordinary date.
 */
#include "fat_family/fs_util.h"

#include <gtest/gtest.h>

namespace ravlen {
namespace {

TEST(FsUtil, DosDateTime) {
    EXPECT_EQ(dos_datetime_text(0, 0), "1980-01-01 00:00:00");
    // Month 13 clamps to 12, day 0 to 1; the time stays unclamped.
    EXPECT_EQ(dos_datetime_text(static_cast<std::uint16_t>((44 << 9) | (13 << 5) | 0), 0xFFFF), "2024-12-01 31:63:62");
    EXPECT_EQ(dos_datetime_text(static_cast<std::uint16_t>((45 << 9) | (6 << 5) | 15), static_cast<std::uint16_t>((14 << 11) | (30 << 5) | 7)),
              "2025-06-15 14:30:14");
}

}  // namespace
}  // namespace ravlen
