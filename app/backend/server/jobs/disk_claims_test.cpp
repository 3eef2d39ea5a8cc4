// Claims on whole disks: readers share, a writer shares with nobody, a released claim frees.
#include <gtest/gtest.h>

#include "server/jobs/disk_claims.h"
#include "support/test_system.h"

namespace ravlen {
namespace {

TEST(DiskClaims, ReadersShareAndAWriterSharesWithNobody) {
    struct Case {
        DiskUse held_use;
        std::vector<std::string> held;
        DiskUse use;
        std::vector<std::string> wanted;
        const char* refused_by;  // "" when granted
    };
    const Case cases[] = {
        {DiskUse::read, {"A"}, DiskUse::read, {"A"}, ""},
        {DiskUse::read, {"A", "B"}, DiskUse::write, {"B"}, "scan"},
        {DiskUse::write, {"A"}, DiskUse::read, {"C", "A"}, "scan"},
        {DiskUse::write, {"A"}, DiskUse::write, {"A"}, "scan"},
        {DiskUse::write, {"A"}, DiskUse::read, {"B"}, ""},
        {DiskUse::write, {""}, DiskUse::read, {""}, ""},  // unknown disks never conflict
    };
    for (const Case& c : cases) {
        const DiskClaimAttempt held = claim_disks(c.held_use, c.held, "scan");
        ASSERT_TRUE(held.claim);
        const DiskClaimAttempt second = claim_disks(c.use, c.wanted, "other");
        EXPECT_EQ(second.claim == nullptr, *c.refused_by != '\0') << c.wanted.front();
        EXPECT_EQ(second.refused_by, c.refused_by);
    }
    // Every claim of the table has been released with its attempt.
    EXPECT_TRUE(claim_disks(DiskUse::write, {"A", "B", "C"}, "drive test").claim);
}

TEST(DiskClaims, ImagesHaveNoDiskAndFoldersAskTheLookup) {
    testing::TempDir dir;
    testing::write_file(dir / "disk.img", "image");
    detail::set_disk_lookup([](const std::string&) { return std::string("X"); });
    EXPECT_EQ(disk_of((dir / "disk.img").string()), "");
    EXPECT_EQ(disk_of(dir.path().string()), "X");
    EXPECT_EQ(disk_of(""), "");
    detail::set_disk_lookup({});
}

}  // namespace
}  // namespace ravlen
