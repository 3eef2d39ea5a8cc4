/*
 * Tests the capacity probe at three levels: the list of offsets, the bare search with lambdas in
 * place of a drive, and whole runs on in-memory drives. The whole runs go through run_on, which
 * collects the result, the progress records and the number of cleanups under a fake clock.
 * Counterfeit drives store data modulo their real size, so a write past the end lands on an
 * earlier marker. That makes offsets, probe counts and estimates exactly predictable.
 */
#include <gtest/gtest.h>

#include "drive_tester/memory_drive.h"

namespace ravlen::drive_detail {
namespace {

constexpr std::uint64_t GiB = 1073741824;

struct ProbeRun {
    Json result;
    std::vector<Json> records;
    int cleaned_up = 0;
};

// The record callback writes into `run` while the probe is going on. The cleanup count is read
// only after run_probe has returned, because its storage is closed on the way out.
ProbeRun run_on(MemoryDrive& drive, std::int64_t claimed, FlagCallback should_stop = {}) {
    MemoryOpener opener{drive};
    ProbeRun run;
    FakeClock clock;
    TestControl control{[&](const Json& r) { run.records.push_back(r); }, std::move(should_stop), {}, &clock};
    run.result = run_probe(opener.opener(), test_run_id(0x3C), claimed, false, control);
    run.cleaned_up = opener.closed_and_removed;
    return run;
}

TEST(Probe, ExponentialOffsets) {
    const auto two_tb = _choose_exponential_offsets(2000000000000);
    // 29 powers of two from 4096 to 2^40, as 2^41 is past the claim, plus the offset 4096 bytes
    // before the end.
    ASSERT_EQ(two_tb.size(), 30u);
    for (std::size_t k = 0; k < 29; ++k) EXPECT_EQ(two_tb[k], 4096ull << k);
    EXPECT_EQ(two_tb[28], 1099511627776u);
    EXPECT_EQ(two_tb[29], 1999999995904u);
    // The claim equals the unit, so the doubling loop adds nothing and only the final offset
    // remains.
    EXPECT_EQ(_choose_exponential_offsets(4096), std::vector<std::uint64_t>{4096});
    // 6000 - 4096 is 1904, which is raised to 4096, so the same offset appears twice.
    EXPECT_EQ(_choose_exponential_offsets(6000), (std::vector<std::uint64_t>{4096, 4096}));
    EXPECT_EQ(_choose_exponential_offsets(0), std::vector<std::uint64_t>{4096});
}

TEST(Probe, SearchNarrowsBetweenLastCleanAndDamagingOffset) {
    std::vector<std::uint64_t> probed;
    std::vector<std::int64_t> phase_changes;
    auto on_phase = [&](std::int64_t n) { phase_changes.push_back(n); };
    {
        SCOPED_TRACE("damage at the first probe");
        // Damage at 4096 with no clean offset before it leaves a gap of 0 to 4096. That is already
        // narrow enough, so no further probe follows and the expected count is the minimum of 1.
        const ProbeSearch s = _run_probe_search([&](std::uint64_t o) { probed.push_back(o); return true; },
                                                {4096, 8192, 16384}, {}, on_phase);
        EXPECT_EQ(s.status, "fake_capacity");
        EXPECT_EQ(s.estimate, 0u);
        EXPECT_EQ(s.probes, 1);
        EXPECT_EQ(phase_changes, std::vector<std::int64_t>{1});
        EXPECT_EQ(probed, std::vector<std::uint64_t>{4096});
    }
    {
        SCOPED_TRACE("a stop during narrowing");
        int calls = 0;
        // The stop is asked once before each of the 9 sweep probes and once before each narrowing
        // one. Calls 10 and 11 let two more through, and the twelfth ends the loop.
        const ProbeSearch s = _run_probe_search([](std::uint64_t o) { return o >= 1048576; },
                                                _choose_exponential_offsets(GiB), [&] { return ++calls > 11; });
        EXPECT_EQ(s.status, "stopped");
        EXPECT_FALSE(s.estimate);
        EXPECT_EQ(s.probes, 11);  // 9 sweep probes up to 1 MiB, then 2 narrowing ones
    }
    {
        SCOPED_TRACE("the final offset below the one before it");
        // The offsets are 4096, 8192 and 5904. The damage shows at the third, below the last clean
        // one, so the gap is negative, no narrowing runs and 8192 is the estimate.
        const ProbeSearch s = _run_probe_search([](std::uint64_t o) { return o == 5904; }, _choose_exponential_offsets(10000), {});
        EXPECT_EQ(s.status, "fake_capacity");
        EXPECT_EQ(s.estimate, 8192u);
        EXPECT_EQ(s.probes, 3);
    }
}

struct DriveCase {
    const char* name;
    std::uint64_t real_bytes;  // 0: genuine
    std::int64_t claimed;
    const char* status;
    std::optional<std::uint64_t> estimate;
    // Sweep probes and narrowing probes together.
    std::int64_t probes;
};

// Counterfeit drives of several sizes, each stored modulo its real size.
TEST(Probe, DriveModels) {
    // The 8 GiB drive takes 23 sweep probes up to 16 GiB and 19 halvings, 42 in all. The 3 GiB one
    // is found out at 4 GiB, the 21st probe, which lands on the marker at 1 GiB; the gap of 2 GiB
    // then takes 17. With a single page the second write hits the first, and the gap of 4096 needs
    // no narrowing.
    const std::vector<DriveCase> cases = {
        {"genuine 2 TB", 0, 2000000000000, "genuine", std::nullopt, 30},
        {"8 GiB sold as 2 TB", 8 * GiB, 2000000000000, "fake_capacity", 8 * GiB, 42},
        {"3 GiB sold as 64 GiB", 3 * GiB, 64 * static_cast<std::int64_t>(GiB), "fake_capacity", 3 * GiB, 21 + 17},
        {"one 4096-byte page", 4096, 65536, "fake_capacity", 4096, 2},
    };
    for (const DriveCase& c : cases) {
        SCOPED_TRACE(c.name);
        DriveModel model;
        model.real_bytes = c.real_bytes;
        MemoryDrive drive(model);
        const ProbeRun run = run_on(drive, c.claimed);
        EXPECT_EQ(run.result["status"], c.status);
        EXPECT_EQ(run.result["real_capacity_estimate"], c.estimate ? Json(*c.estimate) : Json(nullptr));
        EXPECT_EQ(run.result["probes_performed"], c.probes);
        // One progress record for each probe, the damaging ones included.
        EXPECT_EQ(run.records.size(), static_cast<std::size_t>(c.probes));
        EXPECT_EQ(run.cleaned_up, 1);
        if (c.estimate) {
            EXPECT_LE(*c.estimate, c.real_bytes);
        }
    }
}

// The 8 GiB drive sold as 2 TB, record by record.
TEST(Probe, RecordsOfTheEightGigabyteWrap) {
    DriveModel model;
    model.real_bytes = 8 * GiB;
    MemoryDrive drive(model);
    const ProbeRun run = run_on(drive, 2000000000000);
    ASSERT_EQ(run.records.size(), 42u);
    std::vector<std::string> keys;
    for (const auto& item : run.records[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"probe_offset", "probes_performed", "claimed_bytes", "status",
                                              "ms_this_probe", "phase", "sweep_expected", "narrow_expected"}));
    // The 23rd offset, 16 GiB, is stored at 0 and overwrites the marker written for 8 GiB, which
    // makes 8 GiB the last clean offset.
    const Json& damaging = run.records[22];
    EXPECT_EQ(damaging["probe_offset"], 16 * GiB);
    EXPECT_EQ(damaging["status"], "fake_capacity");
    EXPECT_EQ(damaging["phase"], "sweep");
    EXPECT_EQ(damaging["narrow_expected"], 0);
    EXPECT_EQ(run.records[21]["status"], "testing");  // 8 GiB lands on 0, where no marker lies
    for (std::size_t i = 23; i < 42; ++i) {
        EXPECT_EQ(run.records[i]["phase"], "narrow");
        EXPECT_EQ(run.records[i]["narrow_expected"], 19);
        EXPECT_EQ(run.records[i]["status"], "fake_capacity");  // each lands on a lower power of two
        EXPECT_EQ(run.records[i]["sweep_expected"], 30);
    }
    // The midpoint of 8 and 16 GiB, stored at 4 GiB on top of the marker there. Each later
    // midpoint halves that distance and hits the next lower marker.
    EXPECT_EQ(run.records[23]["probe_offset"], 12 * GiB);
    // 8 GiB + 16384: the gap has now reached the narrowing limit, and the search ends.
    EXPECT_EQ(run.records[41]["probe_offset"], 8589950976u);
    EXPECT_EQ(run.records[41]["probes_performed"], 42);
}

TEST(Probe, FailuresStopsAndRawOnThisPlatform) {
    {
        SCOPED_TRACE("a marker write that fails ends the probe");
        DriveModel model;
        // The fifth offset, 4096 doubled four times, is 65536, so the fifth marker write is the
        // one that fails.
        model.failing_writes = {{65536, 65537}};
        MemoryDrive drive(model);
        const ProbeRun run = run_on(drive, static_cast<std::int64_t>(GiB));
        EXPECT_EQ(run.result["status"], "error");
        EXPECT_EQ(run.result["error"], "[Errno 5] Input/output error: 'memory drive'");
        EXPECT_EQ(run.result["probes_performed"], 4);  // 4096 to 32768 were written
        EXPECT_EQ(run.cleaned_up, 1);
    }
    {
        SCOPED_TRACE("a stop before the first probe");
        MemoryDrive drive;
        const ProbeRun run = run_on(drive, static_cast<std::int64_t>(GiB), [] { return true; });
        EXPECT_EQ(run.result["status"], "stopped");
        EXPECT_EQ(run.result["probes_performed"], 0);
        // The stop is asked before the first write, so the drive stays untouched.
        EXPECT_EQ(drive.writes(), 0u);
    }
    {
        SCOPED_TRACE("raw access is Windows-only");
        const Json raw = probe_drive_capacity_raw("E:", 1000, {}, {});
        // Comparing the whole text fixes the order of the keys as well as their values.
        EXPECT_EQ(raw.dump(), R"({"status":"error","method":"fast_boundary_probe_raw","claimed_bytes":1000,)"
                              R"("real_capacity_estimate":null,"probes_performed":0,"reported_device_length":null,)"
                              R"("error":"Raw device access is currently Windows-only."})");
    }
}

}  // namespace
}  // namespace ravlen::drive_detail
