// The full test against a simulated counterfeit drive: a real ext4 filesystem on a block device
// whose storage is smaller than its claim, with faults armed while the test runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/errors.h"
#include "drive_tester/drive_tester.h"
#include "simulated_drive.h"

namespace ravlen {
namespace {

using testing::SimulatedDrive;
using testing::SimulatedDriveOptions;

constexpr std::int64_t MiB = 1048576;

std::unique_ptr<SimulatedDrive> make_drive(std::uint64_t claimed, std::uint64_t real = 0, const char* beyond = "wrap",
                                           std::uint64_t cache = 0) {
    std::string why_not;
    auto drive = SimulatedDrive::create(SimulatedDriveOptions{claimed, real, beyond, cache}, why_not);
    if (!drive) std::cerr << "skipping: " << why_not << "\n";
    return drive;
}

#define DRIVE_OR_SKIP(var, ...)                                      \
    auto var = make_drive(__VA_ARGS__);                              \
    if (!var) GTEST_SKIP() << "the simulated drive cannot run here"; \
    (void)0

std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Calls `once` when the first segment has reached `size` bytes: after the block's last write and
// before its flush and verification.
FlagCallback when_written(const SimulatedDrive& drive, std::uint64_t size, std::function<void()> once) {
    auto done = std::make_shared<bool>(false);
    const std::string segment = drive.folder() + "/RavlenDriveTest_SAFE_TO_DELETE_1.tmp";
    return [segment, size, once, done] {
        if (!*done && file_size(segment) >= size) {
            *done = true;
            once();
        }
        return false;
    };
}

TEST(SimulatedDrive, GenuineDriveVerdictsLeaveNoFileBehind) {
    DRIVE_OR_SKIP(drive, 160 * MiB);
    const std::string folder = drive->folder();
    const Json genuine = test_drive_capacity(folder, 24 * MiB, {}, {});
    EXPECT_EQ(genuine["status"], "genuine");
    EXPECT_EQ(genuine["verified_bytes"], 24 * MiB);
    EXPECT_EQ(genuine["checkpoints_passed"], genuine["checkpoints_total"]);
    EXPECT_TRUE(drive->files().empty());

    const Json partial = test_drive_capacity(folder, 160 * MiB, {}, {}, 16 * MiB);
    EXPECT_EQ(partial["status"], "genuine_partial");
    EXPECT_EQ(partial["tested_bytes"], 16 * MiB);

    const std::int64_t free_bytes = volume_space(folder).free;
    const Json short_of_space = test_drive_capacity(folder, 1600 * MiB, {}, {});
    EXPECT_EQ(short_of_space["status"], "inconclusive");  // the filesystem spans a tenth of that claim
    EXPECT_EQ(short_of_space["tested_bytes"], free_bytes - 64 * MiB);
    EXPECT_TRUE(drive->files().empty());

    bool saw_segment = false;
    const Json stopped = test_drive_capacity(folder, 64 * MiB, {}, [&] {
        saw_segment = saw_segment || !drive->files().empty();
        return file_size(folder + "/RavlenDriveTest_SAFE_TO_DELETE_1.tmp") >= 4 * MiB;
    });
    EXPECT_EQ(stopped["status"], "stopped");
    EXPECT_TRUE(saw_segment);
    EXPECT_TRUE(drive->files().empty());

    // Every write failing from the block's flush on: the flush fails and ends the test.
    const Json failed = test_drive_capacity(
        folder, 8 * MiB, {}, when_written(*drive, 8 * MiB, [&] { drive->fault("write-eio 0 167772160"); }));
    EXPECT_EQ(failed["status"], "error");
    EXPECT_NE(failed["error"].get<std::string>().find("Input/output error"), std::string::npos) << failed.dump();
    EXPECT_TRUE(drive->files().empty());
}

// Cells that no longer read and a bit that reads back flipped: both reach the result, which
// also shows that verification reads reach the drive rather than the page cache.
TEST(SimulatedDrive, ReadErrorsAndAFlippedBitAreFoundWhereTheyLie) {
    DRIVE_OR_SKIP(drive, 128 * MiB);
    const std::string segment = drive->folder() + "/RavlenDriveTest_SAFE_TO_DELETE_1.tmp";
    // The chunk at 10 MiB and the checkpoint at its start no longer read.
    const Json unreadable = test_drive_capacity(drive->folder(), 32 * MiB, {}, when_written(*drive, 32 * MiB, [&] {
        for (const auto& [from, to] : drive->drive_ranges(segment, 10 * MiB, 12288)) {
            drive->fault("eio " + std::to_string(from) + " " + std::to_string(to - from));
        }
    }));
    EXPECT_EQ(unreadable["status"], "bad_sectors_found");
    EXPECT_EQ(unreadable["bad_sectors"], Json::array({10 * MiB, 10 * MiB}));
    EXPECT_EQ(unreadable["corrupted_sectors"], 2);
    EXPECT_EQ(unreadable["checkpoints_passed"], unreadable["checkpoints_total"].get<int>() - 1);
    EXPECT_TRUE(drive->files().empty());

    drive->fault("clear 0 0");
    const std::int64_t unit = 20 * MiB + 8192;
    const Json flipped = test_drive_capacity(drive->folder(), 32 * MiB, {}, when_written(*drive, 32 * MiB, [&] {
        drive->fault("flip " + std::to_string(drive->drive_address(segment, unit + 77)) + " 3");
    }));
    EXPECT_EQ(flipped["status"], "bad_sectors_found");
    EXPECT_EQ(flipped["altered_sectors"], 1);
    EXPECT_EQ(flipped["corrupted_sectors"], 0);
    EXPECT_EQ(flipped["bad_sectors"], Json::array({unit}));
    EXPECT_EQ(flipped["first_error"]["detail"], "expected data for offset 20979712, found altered data");
    EXPECT_TRUE(drive->files().empty());
}

// 64 MiB of flash sold as 256 MiB: a check inside the first block meets data that belongs
// elsewhere at the very start of the test data, before the block is verified.
TEST(SimulatedDrive, WrapWithinTheFirstBlock) {
    DRIVE_OR_SKIP(drive, 256 * MiB, 64 * MiB);
    const Json r = test_drive_capacity(drive->folder(), 256 * MiB, {}, {});
    EXPECT_EQ(r["status"], "fake_capacity");
    EXPECT_LE(r["real_capacity_estimate"].get<std::int64_t>(), 64 * MiB);
    // Caught right past the real size, before the test data could cover it all: part of what
    // the drive stores is still this small ext4's own blocks (1 KiB blocks, 8 MiB of inode
    // tables per 128 MiB).
    EXPECT_GE(r["real_capacity_estimate"].get<std::int64_t>(), 64 * MiB / 100 * 85);
    EXPECT_EQ(r["verified_bytes"], 0);
    ASSERT_EQ(r["first_error"]["type"], "addressing") << r.dump();
    const std::string detail = r["first_error"]["detail"];
    const std::string head = "expected data for offset 0, found data that actually belongs at offset ";
    ASSERT_EQ(detail.rfind(head, 0), 0u) << detail;
    const std::int64_t found = std::stoll(detail.substr(head.size()));
    EXPECT_GE(found, 48 * MiB);  // a whole wrap further on, less what the filesystem keeps for itself
    EXPECT_LT(found, r["tested_bytes"].get<std::int64_t>());
    EXPECT_TRUE(drive->files().empty());
}

// A quarter of the claim really stored, more than one block of it: each block reads back fine
// right after it is written, and a check inside the second block proves the wrap soon after the
// real size is passed.
TEST(SimulatedDrive, QuarterSizeFakeIsCaughtLongBeforeTheClaimIsWritten) {
    DRIVE_OR_SKIP(drive, 1280 * MiB, 320 * MiB);
    std::vector<Json> records;
    const Json r = test_drive_capacity(drive->folder(), 1280 * MiB, [&](const Json& p) { records.push_back(p); }, {});
    EXPECT_EQ(r["status"], "fake_capacity");
    EXPECT_GT(r["tested_bytes"].get<std::int64_t>(), 1024 * MiB);
    EXPECT_EQ(r["verified_bytes"], 256 * MiB);
    EXPECT_GE(r["addressing_errors"].get<int>(), 8);
    EXPECT_LE(r["real_capacity_estimate"].get<std::int64_t>(), 320 * MiB);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["status"], "fake_capacity");
    EXPECT_LE(records.back()["bytes_written"].get<std::int64_t>(), 320 * MiB + 20 * MiB + 16 * MiB);
    EXPECT_TRUE(drive->files().empty());
}

// A genuine drive, empty or with files taking half of it: the test covers the free space less
// the reserve and calls it genuine, suggesting to empty the drive only in the second case.
TEST(SimulatedDrive, WholeFreeSpaceVerifiedIsGenuine) {
    const std::int64_t claim = 384 * MiB;
    DRIVE_OR_SKIP(drive, claim);
    const Json empty = test_drive_capacity(drive->folder(), claim, {}, {});
    EXPECT_EQ(empty["status"], "genuine") << empty.dump();
    EXPECT_LT(empty["verified_bytes"].get<std::int64_t>(), claim);
    EXPECT_EQ(empty["suggest_emptying"], false);

    const std::string keep = drive->folder() + "/kept.bin";
    const std::string half = std::to_string(claim / 2 / MiB);
    ASSERT_EQ(std::system(("dd if=/dev/zero of=" + keep + " bs=1M count=" + half + " status=none conv=fsync").c_str()), 0);
    const Json half_full = test_drive_capacity(drive->folder(), claim, {}, {});
    EXPECT_EQ(half_full["status"], "genuine") << half_full.dump();
    EXPECT_GE(half_full["files_bytes"].get<std::int64_t>(), claim / 2);
    EXPECT_EQ(half_full["suggest_emptying"], true);
    EXPECT_EQ(drive->files(), std::vector<std::string>{"kept.bin"});
}

// Counterfeit shapes under a real filesystem: each is fake capacity with an estimate within 10%
// of the real size and never above it, and no test file stays behind.
TEST(SimulatedDrive, CounterfeitShapesGiveTheRealSize) {
    struct Case {
        const char* name;
        std::uint64_t real;
        const char* beyond;
        std::uint64_t cache;
    };
    const std::uint64_t claim = 512 * MiB;
    const Case cases[] = {
        {"wrap at 1/4", claim / 4, "wrap", 0},
        {"wrap at 1/2", claim / 2, "wrap", 0},
        {"writes past 1/2 dropped, zeros read", claim / 2, "zeros", 0},
        {"wrap at 1/4 behind a 32 MiB write cache", claim / 4, "wrap", 32 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DRIVE_OR_SKIP(drive, claim, c.real, c.beyond, c.cache);
        const Json r = test_drive_capacity(drive->folder(), static_cast<std::int64_t>(claim), {}, {});
        EXPECT_EQ(r["status"], "fake_capacity") << r.dump().substr(0, 600);
        ASSERT_TRUE(r["real_capacity_estimate"].is_number()) << r.dump().substr(0, 600);
        const auto estimate = r["real_capacity_estimate"].get<std::uint64_t>();
        EXPECT_LE(estimate, c.real);
        // Where writes are dropped, the part of the free space that the test leaves as its
        // reserve may lie below the limit, wherever ext4 placed the test data.
        const std::uint64_t unused = std::string(c.beyond) == "wrap" ? 0 : 64 * MiB;
        EXPECT_GE(estimate, c.real / 10 * 9 - unused);
        EXPECT_TRUE(drive->files().empty());
    }
}

}  // namespace
}  // namespace ravlen
