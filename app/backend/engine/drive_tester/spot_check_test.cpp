/*
 * Tests a check that writes samples across a drive and reads them back, and a quick test that runs
 * a probe first and then that check. Most cases run on an in-memory drive whose faults are set
 * before the run. Two helpers do the run with a fixed run id and a fake clock, and return the
 * final result together with the progress records, so both can be compared. Many expected counts
 * follow from the two passes: 160 good samples give 160 write records and then 160 verify records.
 * The last tests use canned stages, the raw entry points and a real temporary folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "drive_tester/memory_drive.h"

namespace ravlen::drive_detail {
namespace {

// Being 64-bit, it keeps products such as 16 * 1024 * MiB (17179869184) from overflowing an int.
constexpr std::int64_t MiB = 1048576;

struct SpotRun {
    Json result;
    std::vector<Json> records;
    int cleaned_up = 0;
};

// The run id is the one SampleOffsets uses as its seed, so sample positions repeat from run to
// run.
SpotRun spot_on(MemoryDrive& drive, std::int64_t range, bool raw = false, FlagCallback should_stop = {}) {
    MemoryOpener opener{drive};
    FakeClock clock;
    SpotRun run;
    TestControl control{[&](const Json& r) { run.records.push_back(r); }, std::move(should_stop), {}, &clock};
    run.result = run_spot_check(opener.opener(), test_run_id(0x77), range, DEFAULT_SPOT_CHECK_SAMPLES, SPOT_CHECK_CHUNK, raw,
                                control);
    // Read after the run has returned, so it shows whether the storage was closed and removed by
    // then, stopped runs included.
    run.cleaned_up = opener.closed_and_removed;
    return run;
}

TEST(SpotCheck, SampleOffsets) {
    const RunId r = test_run_id(0x77);
    const ByteView seed(r.data(), r.size());
    EXPECT_TRUE(_choose_spot_check_offsets(0, 300, 65536, seed).empty());
    // A range shorter than one 65536-byte chunk still gets a single sample, at offset 0.
    EXPECT_EQ(_choose_spot_check_offsets(50000, 300, 65536, seed), std::vector<std::uint64_t>{0});

    // A bin of 34952 bytes cannot hold a 65536-byte chunk, so the samples lie back to back
    // instead: 10485760 / 65536 = 160 of them, the last at 159 * 65536 = 10420224.
    const auto small = _choose_spot_check_offsets(10485760, 300, 65536, seed);  // bins of 34952 bytes
    ASSERT_EQ(small.size(), 160u);
    for (std::size_t i = 0; i < small.size(); ++i) EXPECT_EQ(small[i], 65536 * i);
    EXPECT_EQ(small.back(), 10420224u);

    const auto large = _choose_spot_check_offsets(16 * 1024 * MiB, 300, 65536, seed);
    ASSERT_EQ(large.size(), 300u);
    for (std::uint64_t i = 0; i < 300; ++i) {
        // The range divides into 300 bins of 17179869184 / 300 = 57266230 bytes, with one sample
        // in each. A start must stay below bin start + 57266230 - 65536 = 57200694, so the chunk
        // ends inside its own bin and neighbouring samples cannot overlap.
        EXPECT_GE(large[i], i * 57266230);
        EXPECT_LT(large[i], i * 57266230 + 57200694);
    }
    RunId other = r;
    // One changed bit in the run id must be enough to move the samples.
    other[0] ^= 1;
    EXPECT_NE(_choose_spot_check_offsets(16 * 1024 * MiB, 300, 65536, ByteView(other.data(), other.size())), large);
}

TEST(SpotCheck, SoundDriveRecordsAndResult) {
    MemoryDrive drive;
    const SpotRun run = spot_on(drive, 10 * MiB);
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(run.result.dump(), R"({"status":"genuine","method":"spot_check","test_bytes":10485760,)"
                                 R"("samples_total":160,"samples_passed":160,"bad_sectors":[],"error":null})");
    ASSERT_EQ(run.records.size(), 320u);
    std::vector<std::string> keys;
    for (const auto& item : run.records[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"sample_index", "samples_total", "phase_step", "bad_sectors_so_far",
                                              "status", "kb_per_sec"}));
    for (std::size_t i = 0; i < 320; ++i) {
        // The index runs on through both passes, from 1 to 320, and samples_total counts both too,
        // while the result counts 160 samples.
        EXPECT_EQ(run.records[i]["sample_index"], i + 1);
        EXPECT_EQ(run.records[i]["samples_total"], 320);
        EXPECT_EQ(run.records[i]["phase_step"], i < 160 ? "writing" : "verifying");
    }
    EXPECT_EQ(drive.flushes, 160u);  // each sample is made durable before the next
    EXPECT_EQ(run.cleaned_up, 1);

    MemoryDrive tiny;
    const SpotRun one = spot_on(tiny, 50000);
    EXPECT_EQ(one.result["samples_passed"], 1);
    EXPECT_EQ(tiny.bytes_written(), 65536u);  // written and read at its full size
    MemoryDrive none;
    // An empty range gives no samples and no records, and still ends as genuine rather than as an
    // error.
    const SpotRun empty = spot_on(none, 0);
    EXPECT_EQ(empty.result["status"], "genuine");
    EXPECT_EQ(empty.result["samples_total"], 0);
    EXPECT_TRUE(empty.records.empty());
}

TEST(SpotCheck, BadSamples) {
    {
        SCOPED_TRACE("a write that fails is not read back");
        DriveModel model;
        // The failing range starts at sample 3 and is one byte long, which is enough to fail the
        // whole sample.
        model.failing_writes = {{65536 * 3, 65536 * 3 + 1}};
        MemoryDrive drive(model);
        const SpotRun run = spot_on(drive, 10 * MiB);
        EXPECT_EQ(run.result["status"], "bad_sectors_found");
        EXPECT_EQ(run.result["bad_sectors"], Json::array({65536 * 3}));
        EXPECT_EQ(run.result["samples_passed"], 159);
        // Sample 3 has a write record but no verify record, hence 319 instead of 320.
        EXPECT_EQ(run.records.size(), 160u + 159u);
        EXPECT_EQ(run.records[3]["status"], "bad_sector");
    }
    {
        SCOPED_TRACE("an unreadable and an altered sample");
        DriveModel model;
        model.failing_reads = {{65536 * 7, 65536 * 7 + 1}};
        // The altered byte is 5 bytes into sample 2, yet the result lists the start of the sample.
        model.flipped_bits = {{65536 * 2 + 5, 0}};
        MemoryDrive drive(model);
        const SpotRun run = spot_on(drive, 10 * MiB);
        EXPECT_EQ(run.result["bad_sectors"], Json::array({65536 * 2, 65536 * 7}));
        EXPECT_EQ(run.result["samples_passed"], 158);
        // Verify records follow the 160 write records, so sample 2 is at index 162 and sample 7 at
        // 167, where the count has reached 2.
        EXPECT_EQ(run.records[160 + 2]["status"], "bad_sector");
        EXPECT_EQ(run.records[160 + 7]["bad_sectors_so_far"], 2);
    }
    {
        SCOPED_TRACE("raw samples lie on a 4096-byte grid");
        DriveModel model;
        // With all reads failing, bad_sectors lists all 300 sample offsets, which lets the loop
        // below check their alignment.
        model.failing_reads = {{0, ~0ull}};
        MemoryDrive drive(model);
        const SpotRun run = spot_on(drive, 16 * 1024 * MiB, true);
        EXPECT_EQ(run.result["method"], "spot_check_raw");
        ASSERT_EQ(run.result["bad_sectors"].size(), 300u);
        for (const Json& offset : run.result["bad_sectors"]) EXPECT_EQ(offset.get<std::uint64_t>() % 4096, 0u);
    }
}

TEST(SpotCheck, StopBetweenThePasses) {
    MemoryDrive drive;
    // The stop condition turns true with the last write, so the run must notice it before the
    // first read. Nothing has been verified by then, so samples_passed stays 0.
    const SpotRun run = spot_on(drive, 10 * MiB, false, [&] { return drive.writes() == 160; });
    EXPECT_EQ(run.result["status"], "stopped");
    EXPECT_EQ(run.result["samples_passed"], 0);
    EXPECT_EQ(drive.reads(), 0u);
    EXPECT_EQ(run.cleaned_up, 1);
}

// The quick test joins the probe and the spot check on one drive model.
struct QuickRun {
    Json result;
    std::vector<Json> records;
};

QuickRun quick_on(MemoryDrive& drive, std::int64_t claimed, std::int64_t free_bytes) {
    MemoryOpener opener{drive};
    FakeClock clock;
    QuickRun run;
    QuickStages stages;
    stages.probe = [&](const TestControl& c) { return run_probe(opener.opener(), test_run_id(0x77), claimed, false, c); };
    // Keeps 64 MiB of the free space out of the range and never goes below zero. With 1024 MiB
    // claimed and 8192 MiB free, min(1024, 8128) leaves the full 1024 MiB.
    stages.spot_range = [&](const Json&) { return std::min(claimed, std::max<std::int64_t>(0, free_bytes - 64 * MiB)); };
    stages.spot_check = [&](std::int64_t range, const TestControl& c) {
        return run_spot_check(opener.opener(), test_run_id(0x77), range, 300, SPOT_CHECK_CHUNK, false, c);
    };
    TestControl control{[&](const Json& r) { run.records.push_back(r); }, {}, {}, &clock};
    run.result = run_quick_test(stages, claimed, false, control);
    return run;
}

TEST(QuickTest, JoinsProbeAndSpotCheck) {
    {
        SCOPED_TRACE("a wrap-around ends the test after the probe");
        DriveModel model;
        model.real_bytes = 256 * MiB;
        MemoryDrive drive(model);
        const QuickRun run = quick_on(drive, 4096 * MiB, 8192 * MiB);
        EXPECT_EQ(run.result["status"], "fake_capacity");
        EXPECT_EQ(run.result["real_capacity_estimate"], 256 * MiB);
        // The spot check never ran, but its keys are still in the result, with zero samples.
        EXPECT_EQ(run.result["spot_check_samples"], 0);
        EXPECT_EQ(drive.bytes_written() % 4096, 0u);  // markers only
        for (const Json& r : run.records) EXPECT_EQ(r["quick_phase"], "probe");
    }
    {
        SCOPED_TRACE("a clean probe, then three bad samples");
        DriveModel model;
        // Three whole sample bins of the 1 GiB range, clear of every probe marker.
        const std::uint64_t bin = 1073741824 / 300;
        // A sample may start at various places in its bin, so a failing range must span the whole
        // bin to be sure of hitting it. Three such bins, the first from 35791390 to 39370529, cost
        // exactly three samples: 300 - 3 = 297.
        model.failing_reads = {{10 * bin, 11 * bin}, {100 * bin, 101 * bin}, {200 * bin, 201 * bin}};
        MemoryDrive drive(model);
        const QuickRun run = quick_on(drive, 1024 * MiB, 8192 * MiB);
        EXPECT_EQ(run.result["status"], "bad_sectors_found");
        EXPECT_EQ(run.result["probes_performed"], 19);
        EXPECT_EQ(run.result["spot_check_samples"], 300);
        EXPECT_EQ(run.result["spot_check_passed"], 297);
        EXPECT_EQ(run.result["bad_sectors"].size(), 3u);
        EXPECT_EQ(run.records.back()["quick_phase"], "spot_check");
        std::vector<std::string> keys;
        for (const auto& item : run.result.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"status", "method", "claimed_bytes", "real_capacity_estimate",
                                                  "probes_performed", "bad_sectors", "spot_check_samples",
                                                  "spot_check_passed", "error"}));
    }
}

TEST(QuickTest, RawRangeAndPlatform) {
    QuickStages stages;
    // Starts at a value no range can have, so a stage that was not called would show up.
    std::int64_t sampled_range = -1;
    stages.probe = [](const TestControl&) {
        return Json{{"status", "genuine"}, {"real_capacity_estimate", nullptr}, {"probes_performed", 31},
                    {"reported_device_length", 32000000000}, {"error", nullptr}};
    };
    stages.spot_range = [](const Json& probe) {
        const std::int64_t reported = probe["reported_device_length"];
        // The range depends on the probe's result: a claim of 64000000000 is cut to the reported
        // 32000000000.
        return std::min<std::int64_t>(64000000000, reported);
    };
    stages.spot_check = [&](std::int64_t range, const TestControl&) {
        sampled_range = range;
        return Json{{"status", "error"}, {"samples_total", 300}, {"samples_passed", 0}, {"bad_sectors", Json::array()},
                    {"error", "spot check failed"}};
    };
    const Json joined = run_quick_test(stages, 64000000000, true, TestControl{});
    EXPECT_EQ(sampled_range, 32000000000);
    // Status and error come from the spot check here, although the probe ended as genuine; the
    // probe supplies its count, the null estimate and the reported length.
    EXPECT_EQ(joined.dump(), R"({"status":"error","method":"quick_raw","claimed_bytes":64000000000,)"
                             R"("real_capacity_estimate":null,"reported_device_length":32000000000,)"
                             R"("probes_performed":31,"bad_sectors":[],"spot_check_samples":300,)"
                             R"("spot_check_passed":0,"error":"spot check failed"})");

    // These expectations hold on platforms other than Windows, where the raw calls report the
    // error in a normal result instead of throwing.
    const Json raw = quick_test_drive_raw("E:", 64000000000, {}, {});
    EXPECT_EQ(raw["status"], "error");
    EXPECT_EQ(raw["error"], "Raw device access is currently Windows-only.");
    EXPECT_EQ(raw["spot_check_samples"], 0);
    EXPECT_EQ(spot_check_bad_sectors_raw("E:", 1000, {}, {})["error"], "Raw device access is currently Windows-only.");
}

// The file variants on a real folder: markers and samples in point files, all removed after.
TEST(QuickTest, FileVariantLeavesNoFileBehind) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string.
    std::string templ = (fs::temp_directory_path() / "ravlen_quick_XXXXXX").string();
    const fs::path dir = ::mkdtemp(templ.data());
    int records = 0;
    bool saw_files = false;
    const Json result = quick_test_drive(dir.string(), 256 * MiB, [&](const Json&) {
        ++records;
        // Stays true once a file has been seen, so the empty folder at the end means files were
        // removed, not that none were written.
        saw_files = saw_files || !fs::is_empty(dir);
    }, {}, {}, 20);
    EXPECT_EQ(result["status"], "genuine");
    EXPECT_EQ(result["probes_performed"], 17);
    EXPECT_EQ(result["spot_check_passed"], 20);
    // 17 probe records, then 20 samples written and 20 read back.
    EXPECT_EQ(records, 17 + 40);
    EXPECT_TRUE(saw_files);
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ravlen::drive_detail
