#include <gtest/gtest.h>

#include "drive_tester/memory_drive.h"

namespace ravlen::drive_detail {
namespace {

constexpr std::int64_t MiB = 1048576;
constexpr std::int64_t GiB = 1024 * MiB;
constexpr std::int64_t AMPLE = 1024 * GiB;  // free space that never limits

std::vector<std::string> keys(const Json& record) {
    std::vector<std::string> out;
    for (const auto& item : record.items()) out.push_back(item.key());
    return out;
}

struct FullRun {
    Json result;
    std::vector<Json> records;
    std::vector<double> record_times;
    bool cleaned_up = false;

    std::vector<Json> with_status(const std::string& status) const {
        std::vector<Json> out;
        for (const Json& r : records) {
            if (r["status"] == status) out.push_back(r);
        }
        return out;
    }
};

// Runs the full test on a drive model with a clock that moves 10 ms per MiB transferred.
// A filesystem of `free` bytes that are all free.
VolumeSpace free_only(std::int64_t free) { return VolumeSpace{free, 0, free}; }

FullRun run_full(MemoryDrive& drive, std::int64_t claimed, const VolumeSpace& space = free_only(AMPLE),
                 std::optional<std::int64_t> max_test_bytes = std::nullopt, FlagCallback should_stop = {},
                 FlagCallback should_pause = {}) {
    FakeClock clock;
    drive.clock = &clock;
    drive.seconds_per_mib = 0.01;
    FullRun run;
    TestControl control{[&](const Json& r) {
                            run.records.push_back(r);
                            run.record_times.push_back(clock.now());
                        },
                        std::move(should_stop), std::move(should_pause), &clock};
    MemoryStorage storage(drive);
    run.result = run_full_test(storage, test_run_id(0x5A), space, claimed, max_test_bytes, true, control);
    run.cleaned_up = storage.closed && storage.removed;
    drive.clock = nullptr;
    return run;
}

TEST(FullTest, CheckpointPositions) {
    const auto posix_100m = _choose_checkpoints(104857600, 40, 262144);
    ASSERT_EQ(posix_100m.size(), 40u);
    EXPECT_EQ(posix_100m.front(), 2621440);
    EXPECT_EQ(posix_100m.back(), 104853504);
    EXPECT_EQ(_choose_checkpoints(104857600, 40, 4194304),
              (std::vector<std::int64_t>{17476266, 34952533, 52428800, 69905066, 87381333, 104853504}));
    const auto one_gib = _choose_checkpoints(GiB);
    ASSERT_EQ(one_gib.size(), 40u);
    EXPECT_EQ(std::vector<std::int64_t>(one_gib.begin(), one_gib.begin() + 3),
              (std::vector<std::int64_t>{26843545, 53687091, 80530636}));
    EXPECT_EQ(one_gib[38], 1046898278);
    EXPECT_EQ(one_gib[39], 1073737728);
    EXPECT_EQ(_choose_checkpoints(16 * GiB).size(), 40u);
    EXPECT_EQ(_choose_checkpoints(10000), (std::vector<std::int64_t>{2500, 5000, 7500, 5904}));
    EXPECT_EQ(_choose_checkpoints(0), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(_choose_checkpoints(1000), (std::vector<std::int64_t>{250, 500, 750}));
}

TEST(FullTest, SoundDriveRecordsAndRates) {
    MemoryDrive drive;
    const FullRun run = run_full(drive, 40 * MiB);
    const Json& r = run.result;
    EXPECT_EQ(keys(r), (std::vector<std::string>{"status", "method", "claimed_bytes", "tested_bytes", "verified_bytes",
                                                 "files_bytes", "filesystem_bytes", "suggest_emptying",
                                                 "real_capacity_estimate", "checkpoints_total", "checkpoints_passed",
                                                 "bad_sectors", "addressing_errors", "corrupted_sectors",
                                                 "altered_sectors", "first_error", "filler_verified", "error",
                                                 "write_mb_per_sec", "read_mb_per_sec"}));
    EXPECT_EQ(r["status"], "genuine");
    EXPECT_EQ(r["method"], "full_sequential_verify");
    EXPECT_EQ(r["tested_bytes"], 40 * MiB);
    EXPECT_EQ(r["verified_bytes"], 40 * MiB);
    EXPECT_EQ(r["checkpoints_total"], 40);
    EXPECT_EQ(r["checkpoints_passed"], 40);
    EXPECT_EQ(r["bad_sectors"], Json::array());
    EXPECT_TRUE(r["first_error"].is_null());
    EXPECT_EQ(r["write_mb_per_sec"], 100.0);  // the model spends 10 ms per MiB
    EXPECT_EQ(r["read_mb_per_sec"], 100.0);
    EXPECT_TRUE(run.cleaned_up);
    EXPECT_EQ(drive.flushes, 3u);  // the block's, and one for each check inside it (at 16 and 32 MiB)

    ASSERT_FALSE(run.records.empty());
    EXPECT_EQ(keys(run.records.front()),
              (std::vector<std::string>{"checkpoint_index", "checkpoints_total", "bytes_written", "bytes_read",
                                        "test_bytes", "claimed_bytes", "mb_per_sec", "write_mb_per_sec",
                                        "read_mb_per_sec", "phase", "status", "bad_sectors_so_far"}));
    // Unforced records at most every 0.5 s, the first no sooner than 0.5 s after the start.
    double last = 1000.0;
    for (std::size_t i = 0; i < run.records.size(); ++i) {
        const std::string status = run.records[i]["status"];
        if (status == "writing" || status == "verifying") {
            EXPECT_GE(run.record_times[i] - last, 0.5 - 1e-9) << i;
            last = run.record_times[i];
        }
    }
    // 0.4 s of writing and 0.4 s of reading leave room for one unforced record, at 0.5 s.
    EXPECT_EQ(run.with_status("writing").size(), 0u);
    EXPECT_EQ(run.with_status("verifying").size(), 1u);
    // Forty checkpoint records and the closing one.
    const auto testing = run.with_status("testing");
    ASSERT_EQ(testing.size(), 41u);
    EXPECT_EQ(testing[0]["checkpoint_index"], 1);
    EXPECT_EQ(run.records.back()["checkpoint_index"], 40);
    EXPECT_EQ(run.records.back()["phase"], "verifying");
    // The checkpoints after the block and at the end; the checks at 16 and 32 MiB re-read the
    // checkpoints and step starts written so far (16 and 33), the block's end the 3 step starts too.
    EXPECT_EQ(run.records.back()["bytes_read"], 40 * MiB + (2 * 40 + 16 + 33 + 3) * 4096);
}

TEST(FullTest, VerdictsFromFreeSpaceAndCap) {
    {
        SCOPED_TRACE("64 MiB free: nothing to test");
        MemoryDrive drive;
        const FullRun run = run_full(drive, 8 * GiB, free_only(64 * MiB));
        EXPECT_EQ(run.result["tested_bytes"], 0);
        EXPECT_EQ(run.result["checkpoints_total"], 1);
        EXPECT_EQ(run.result["status"], "inconclusive");
        EXPECT_EQ(drive.writes(), 0u);
        ASSERT_EQ(run.records.size(), 1u);
        EXPECT_EQ(run.records[0]["checkpoint_index"], 1);
        EXPECT_EQ(run.records[0]["status"], "testing");
        EXPECT_TRUE(run.result["write_mb_per_sec"].is_null());
    }
    {
        SCOPED_TRACE("less free space than claimed");
        MemoryDrive drive;
        const FullRun run = run_full(drive, GiB, free_only(64 * MiB + 3 * MiB));
        EXPECT_EQ(run.result["tested_bytes"], 3 * MiB);
        EXPECT_EQ(run.result["verified_bytes"], 3 * MiB);
        EXPECT_EQ(run.result["status"], "inconclusive");
    }
    {
        SCOPED_TRACE("capped below claim and free space");
        MemoryDrive drive;
        const FullRun run = run_full(drive, GiB, free_only(AMPLE), 16 * MiB);
        EXPECT_EQ(run.result["tested_bytes"], 16 * MiB);
        EXPECT_EQ(run.result["status"], "genuine_partial");
        EXPECT_EQ(run.result["checkpoints_passed"], run.result["checkpoints_total"]);
        EXPECT_EQ(drive.bytes_written(), static_cast<std::uint64_t>(16 * MiB));
    }
    {
        SCOPED_TRACE("a cap of 0 or less is no cap");
        MemoryDrive drive;
        EXPECT_EQ(run_full(drive, 2 * MiB, free_only(AMPLE), 0).result["status"], "genuine");
        EXPECT_EQ(run_full(drive, 2 * MiB, free_only(AMPLE), -5).result["status"], "genuine");
    }
}

// A genuine drive's filesystem never offers the whole claim: the test covers its free space less
// the reserve, and the rest is the filesystem's share and the files on it.
TEST(FullTest, FullyCoveredFreeSpaceIsGenuine) {
    struct Case {
        const char* name;
        VolumeSpace space;
        const char* status;
        bool suggest_emptying;
    };
    const std::int64_t claim = 256 * MiB;
    const Case cases[] = {
        {"empty, filesystem takes 3%", {248 * MiB, 0, 248 * MiB}, "genuine", false},
        {"files take half", {248 * MiB, 124 * MiB, 124 * MiB}, "genuine", true},
        {"files take 1%", {248 * MiB, 2 * MiB, 246 * MiB}, "genuine", false},
        {"filesystem covers 40% of the claim", {100 * MiB, 0, 100 * MiB}, "inconclusive", false},
        {"nothing left to test", {248 * MiB, 184 * MiB, 64 * MiB}, "inconclusive", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDrive drive;
        const FullRun run = run_full(drive, claim, c.space);
        const Json& r = run.result;
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(r["tested_bytes"], std::max<std::int64_t>(0, c.space.free - 64 * MiB));
        EXPECT_EQ(r["verified_bytes"], r["tested_bytes"]);
        EXPECT_EQ(r["files_bytes"], c.space.used);
        EXPECT_EQ(r["filesystem_bytes"], claim - c.space.used - c.space.free);
        EXPECT_EQ(r["suggest_emptying"], c.suggest_emptying);
        EXPECT_TRUE(r["real_capacity_estimate"].is_null());
        EXPECT_TRUE(run.cleaned_up);
    }
    {
        SCOPED_TRACE("a fault in the covered space");
        DriveModel model;
        model.flipped_bits = {{3 * MiB + 700, 2}};
        MemoryDrive drive(model);
        EXPECT_EQ(run_full(drive, claim, {248 * MiB, 0, 248 * MiB}).result["status"], "bad_sectors_found");
    }
}

// Each counterfeit shape ends in "fake_capacity" with an estimate of what the drive holds: within
// 10% of its real size and never above it.
TEST(FullTest, CounterfeitShapesGiveTheRealSize) {
    struct Case {
        const char* name;
        std::int64_t claim;
        DriveModel model;
        std::uint64_t most_written;  // the test stops once the verdict is sure
    };
    const Case cases[] = {
        {"wrap at 1/4", 256 * MiB, counterfeit(64 * MiB, Beyond::wrap), 96 * MiB},
        {"wrap at 1/2", 256 * MiB, counterfeit(128 * MiB, Beyond::wrap), 160 * MiB},
        {"wrap at 1/4 of 2 GiB", 2 * GiB, counterfeit(512 * MiB, Beyond::wrap), 576 * MiB},
        {"writes past 1/4 dropped, zeros read", 256 * MiB, counterfeit(64 * MiB, Beyond::zeros), 256 * MiB},
        {"writes past 1/4 dropped, reads fail", 256 * MiB, counterfeit(64 * MiB, Beyond::errors), 256 * MiB},
        {"zeros past 64 MiB of 2 GiB: stops early", 2 * GiB, counterfeit(64 * MiB, Beyond::zeros), 768 * MiB},
        {"wrap behind a 16 MiB write cache", 256 * MiB, counterfeit(64 * MiB, Beyond::wrap, 16 * MiB), 96 * MiB},
        {"wrap behind a cache over a block", 2 * GiB, counterfeit(512 * MiB, Beyond::wrap, 300 * MiB), 576 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDrive drive(c.model);
        const FullRun run = run_full(drive, c.claim);
        const Json& r = run.result;
        EXPECT_EQ(r["status"], "fake_capacity");
        ASSERT_TRUE(r["real_capacity_estimate"].is_number());
        const auto estimate = r["real_capacity_estimate"].get<std::uint64_t>();
        EXPECT_LE(estimate, c.model.real_bytes);
        EXPECT_GE(estimate, c.model.real_bytes / 10 * 9);
        EXPECT_LE(drive.bytes_written(), c.most_written);
        EXPECT_TRUE(run.cleaned_up);
    }
}

// Lost data followed by intact data is bad sectors, and so is a short lost run at the very end.
TEST(FullTest, LostRunsThatAreNotATailStayBadSectors) {
    {
        SCOPED_TRACE("4 MiB unreadable in the middle");
        DriveModel model;
        model.failing_reads = {{20 * MiB, 24 * MiB}};
        MemoryDrive drive(model);
        const FullRun run = run_full(drive, 64 * MiB);
        EXPECT_EQ(run.result["status"], "bad_sectors_found");
        EXPECT_TRUE(run.result["real_capacity_estimate"].is_null());
    }
    {
        SCOPED_TRACE("the last chunk unreadable");
        DriveModel model;
        model.failing_reads = {{64 * MiB - 4096, 64 * MiB}};
        MemoryDrive drive(model);
        const FullRun run = run_full(drive, 64 * MiB);
        EXPECT_EQ(run.result["status"], "bad_sectors_found");
        EXPECT_TRUE(run.result["real_capacity_estimate"].is_null());
    }
}

// The checkpoints of a range under 16 KiB reach past its end; only this run's bytes count.
TEST(FullTest, TinyRangeComparesOnlyWrittenBytes) {
    DriveModel model;
    model.read_end = 10000;  // like a file that ends where the test stopped writing
    MemoryDrive drive(model);
    const FullRun run = run_full(drive, 10000);
    EXPECT_EQ(run.result["status"], "genuine");
    EXPECT_EQ(run.result["checkpoints_total"], 4);
    EXPECT_EQ(run.result["checkpoints_passed"], 4);
}

// A wrapping drive reads every block back fine right after writing it; the checks inside the
// blocks catch the wrap within a step (1/16 of what is written, at least 16 MiB) past the real
// size, long before the whole claim is written.
TEST(FullTest, WrapIsCaughtSoonAfterTheRealSize) {
    for (const std::int64_t real : {100 * MiB, 256 * MiB, 512 * MiB}) {
        SCOPED_TRACE(real);
        MemoryDrive drive(counterfeit(real, Beyond::wrap));
        const FullRun run = run_full(drive, 2 * GiB);
        const Json& r = run.result;
        EXPECT_EQ(r["status"], "fake_capacity");
        EXPECT_GT(drive.bytes_written(), static_cast<std::uint64_t>(real));
        EXPECT_LE(drive.bytes_written(), static_cast<std::uint64_t>(real + real / 16 + 16 * MiB));
        EXPECT_LE(r["verified_bytes"], drive.bytes_written());
        const auto estimate = r["real_capacity_estimate"].get<std::int64_t>();
        EXPECT_LE(estimate, real);
        EXPECT_GE(estimate, real / 10 * 9);
        EXPECT_EQ(r["corrupted_sectors"], 0);
        EXPECT_EQ(r["checkpoints_passed"], 0);
        EXPECT_EQ(r["first_error"]["type"], "addressing");
        EXPECT_EQ(run.records.back()["status"], "fake_capacity");
        EXPECT_TRUE(run.cleaned_up);
    }
    MemoryDrive drive(counterfeit(256 * MiB, Beyond::wrap));
    const FullRun run = run_full(drive, GiB);
    EXPECT_EQ(run.result["first_error"]["detail"],
              "expected data for offset 0, found data that actually belongs at offset 268435456");
    EXPECT_EQ(run.result["verified_bytes"], 256 * MiB);
}

// A wrap inside the first step shows in the re-read at the block's end, before the block is read
// back: the first unit of the data holds data written 8 MiB further on.
TEST(FullTest, WrapInsideOneBlockIsCaughtBeforeItIsReadBack) {
    DriveModel model;
    model.real_bytes = 4 * MiB;
    MemoryDrive drive(model);
    const FullRun run = run_full(drive, 12 * MiB);
    EXPECT_EQ(run.result["status"], "fake_capacity");
    EXPECT_EQ(run.result["verified_bytes"], 0);
    EXPECT_EQ(run.result["real_capacity_estimate"], 4 * MiB - 16384);
    EXPECT_EQ(run.result["addressing_errors"], 8);  // the 4096-byte re-read
    EXPECT_EQ(run.result["first_error"]["detail"],
              "expected data for offset 0, found data that actually belongs at offset 8388608");
    EXPECT_EQ(run.result["bad_sectors"].size(), 8u);
}

TEST(FullTest, FaultsAtOnePlace) {
    {
        SCOPED_TRACE("a chunk whose write fails is not read back");
        DriveModel model;
        model.failing_writes = {{1310720, 1310721}};
        MemoryDrive drive(model);
        const FullRun run = run_full(drive, 40 * MiB);
        EXPECT_EQ(run.result["status"], "bad_sectors_found");
        EXPECT_EQ(run.result["bad_sectors"], Json::array({1310720}));
        EXPECT_EQ(run.result["corrupted_sectors"], 1);
        EXPECT_EQ(run.result["verified_bytes"], 40 * MiB);
        // Every chunk but one; the checkpoints after the block and at the end; the checks inside it.
        EXPECT_EQ(drive.reads(), 160u - 1 + 2 * 40 + 16 + 33 + 3);
        EXPECT_EQ(run.records[run.records.size() - 2]["bad_sectors_so_far"], 1);
    }
    {
        SCOPED_TRACE("an unreadable range under a checkpoint");
        DriveModel model;
        model.failing_reads = {{2 * MiB, 2 * MiB + 1}};
        MemoryDrive drive(model);
        const FullRun run = run_full(drive, 40 * MiB);
        EXPECT_EQ(run.result["status"], "bad_sectors_found");
        EXPECT_EQ(run.result["bad_sectors"], Json::array({2 * MiB, 2 * MiB}));  // chunk, then checkpoint 2
        EXPECT_EQ(run.result["corrupted_sectors"], 2);
        EXPECT_EQ(run.result["checkpoints_passed"], 39);
        EXPECT_EQ(run.with_status("bad_sector").size(), 1u);
    }
    {
        SCOPED_TRACE("one flipped bit");
        DriveModel model;
        model.flipped_bits = {{5 * MiB + 8192 + 100, 6}};
        MemoryDrive drive(model);
        const FullRun run = run_full(drive, 40 * MiB);
        EXPECT_EQ(run.result["status"], "bad_sectors_found");
        EXPECT_EQ(run.result["altered_sectors"], 1);
        EXPECT_EQ(run.result["corrupted_sectors"], 0);
        EXPECT_EQ(run.result["bad_sectors"], Json::array({5 * MiB + 8192}));
        EXPECT_EQ(run.result["first_error"],
                  (Json{{"offset", 5 * MiB + 8192},
                        {"type", "altered"},
                        {"detail", "expected data for offset 5251072, found altered data"}}));
    }
}

TEST(FullTest, BadSectorListStopsAt200FromClassifications) {
    DriveModel model;
    for (std::int64_t chunk = 0; chunk < 15; ++chunk) {
        // Units 20 to 39 of each chunk: clear of the checkpoints at each whole MiB.
        for (std::int64_t unit = 20; unit < 40; ++unit) model.flipped_bits.push_back({chunk * 262144 + unit * 512 + 300, 1});
    }
    MemoryDrive drive(model);
    const FullRun run = run_full(drive, 40 * MiB);
    EXPECT_EQ(run.result["altered_sectors"], 300);
    EXPECT_EQ(run.result["bad_sectors"].size(), 200u);
    EXPECT_EQ(run.result["bad_sectors"][199], 9 * 262144 + 39 * 512);
}

TEST(FullTest, StopInTheThirdBlock) {
    MemoryDrive drive;
    const FullRun run = run_full(drive, GiB, free_only(AMPLE), std::nullopt,
                                 [&] { return drive.bytes_written() > 512 * MiB; });
    EXPECT_EQ(run.result["status"], "stopped");
    EXPECT_EQ(run.result["verified_bytes"], 512 * MiB);
    EXPECT_EQ(run.result["checkpoints_passed"], 0);  // no final re-read
    EXPECT_EQ(drive.flushes, 28u);                   // 2 blocks, 26 checks inside them; none after the stop
    EXPECT_TRUE(run.cleaned_up);
}

TEST(FullTest, FailedFlushEndsWithError) {
    MemoryDrive drive;
    drive.fail_flushes = true;
    const FullRun run = run_full(drive, 4 * MiB);
    EXPECT_EQ(run.result["status"], "error");
    EXPECT_EQ(run.result["error"], "[Errno 5] Input/output error: 'memory drive'");
    EXPECT_EQ(run.result["write_mb_per_sec"], 100.0);
    EXPECT_TRUE(run.cleaned_up);
}

// A pause of a minute leaves the overall rate as it was without the pause.
TEST(FullTest, PausedTimeIsLeftOutOfTheRate) {
    MemoryDrive plain;
    const double unpaused = run_full(plain, 40 * MiB).records.back()["mb_per_sec"];
    MemoryDrive drive;
    int polls = 0;
    const FullRun run = run_full(drive, 40 * MiB, free_only(AMPLE), std::nullopt, {},
                                 [&] { return drive.writes() == 80 && polls++ < 200; });
    EXPECT_EQ(polls, 201);
    EXPECT_EQ(run.result["status"], "genuine");
    EXPECT_NEAR(run.records.back()["mb_per_sec"].get<double>(), unpaused, 0.15);
}

}  // namespace
}  // namespace ravlen::drive_detail
