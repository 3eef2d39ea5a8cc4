// The bad-sector spot check: random 64 KiB samples, all written, then all read back.
#include <algorithm>
#include <set>

#include "core/errors.h"
#include "drive_tester/crypto.h"
#include "drive_tester/detail.h"

namespace ravlen::drive_detail {

// Chooses where to sample. The same seed, range, count and sample size give the same offsets, in
// ascending order and without overlap.
std::vector<std::uint64_t> _choose_spot_check_offsets(std::int64_t range, std::int64_t count,
                                                      std::uint64_t sample_size, ByteView seed) {
    // A range no longer than one sample gives offset 0 whatever the count; an empty or negative
    // one gives nothing.
    if (range <= static_cast<std::int64_t>(sample_size)) {
        return range > 0 ? std::vector<std::uint64_t>{0} : std::vector<std::uint64_t>{};
    }
    // Has to precede the division by `count` below.
    if (count <= 0) return {};
    const std::uint64_t bin = static_cast<std::uint64_t>(range / count);
    std::vector<std::uint64_t> offsets;
    // Bins this small leave no room to move a sample, so samples are laid end to end from 0. For 1
    // MiB, a count of 32 and 64 KiB samples, a bin is 32 KiB and 16 offsets come out, fewer than
    // asked.
    if (bin <= sample_size) {
        const std::uint64_t last = static_cast<std::uint64_t>(range) - sample_size;
        for (std::uint64_t at = 0; at <= last && offsets.size() < static_cast<std::uint64_t>(count); at += sample_size) {
            offsets.push_back(at);
        }
        return offsets;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint8_t index[4] = {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                       static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        const Digest d = sha256({seed, ByteView(index, 4)});
        std::uint64_t h = 0;
        for (int b = 0; b < 8; ++b) h = (h << 8) | d[static_cast<std::size_t>(b)];
        // One sample falls in each bin, and the modulus keeps it from reaching the next. With
        // range 1000000, count 10 and sample size 65536, a bin is 100000 and the modulus 34464, so
        // sample 3 starts between 300000 and 334463 and ends before 400000.
        offsets.push_back(static_cast<std::uint64_t>(i) * bin + h % (bin - sample_size));
    }
    return offsets;
}

// Writes all samples before reading the first, so a read comes after the later writes, which may
// have overwritten it or pushed it out of a cache. A failed sample is recorded and the pass goes
// on; an OsError outside a single sample ends the test as "error".
Json run_spot_check(const StorageOpener& open, const RunId& run_id, std::int64_t test_bytes, std::int64_t sample_count,
                    std::size_t chunk_size, bool raw, const TestControl& control) {
    Json result = {{"status", "genuine"},
                   {"method", raw ? "spot_check_raw" : "spot_check"},
                   {"test_bytes", test_bytes},
                   {"samples_total", 0},
                   {"samples_passed", 0},
                   {"bad_sectors", Json::array()},
                   {"error", nullptr}};
    std::vector<std::uint64_t> offsets =
        _choose_spot_check_offsets(test_bytes, sample_count, chunk_size, ByteView(run_id.data(), run_id.size()));
    if (raw) {
        // Rounding down cannot move a sample past the end of the range, but it can make two
        // offsets equal. The duplicates are removed before counting, so samples_total may be below
        // the requested count.
        for (std::uint64_t& offset : offsets) offset = offset / RAW_ALIGN * RAW_ALIGN;
        std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    }
    const std::size_t n = offsets.size();
    result["samples_total"] = n;
    // Refers into `result`, so each offset added here is already part of the returned record.
    Json& bad = result["bad_sectors"];
    Clock& clock = *control.clock;

    try {
        const std::unique_ptr<TestStorage> storage = open();
        // Declared after `storage`, so it is destroyed first, while the object it refers to still
        // exists.
        StorageCleanup cleanup(*storage);
        double pass_start = clock.now();
        std::uint64_t pass_bytes = 0;
        auto emit = [&](std::size_t step, const char* phase_step, bool failed) {
            // The floor avoids a division by zero when the clock has not moved since the pass
            // began.
            const double seconds = std::max(0.001, clock.now() - pass_start);
            control.emit(Json{{"sample_index", step},
                              {"samples_total", 2 * n},
                              {"phase_step", phase_step},
                              {"bad_sectors_so_far", bad.size()},
                              {"status", failed ? "bad_sector" : "testing"},
                              {"kb_per_sec", round1(static_cast<double>(pass_bytes) / 1024.0 / seconds)}});
        };

        // Looked at before every sample of either pass.
        auto halted = [&] {
            // Waiting comes first, so a stop requested during a pause is seen before another
            // sample starts.
            control.wait_while_paused();
            if (!control.stop_requested()) return false;
            result["status"] = "stopped";
            return true;
        };

        std::set<std::uint64_t> write_failed;
        for (std::size_t idx = 0; idx < n && !halted(); ++idx) {
            const std::uint64_t offset = offsets[idx];
            bool failed = false;
            try {
                storage->pwrite(offset, _deterministic_chunk(offset, chunk_size, run_id));
                // Inside the try, so a failed flush marks the sample bad just as a failed write
                // does.
                storage->fsync_at(offset);
            } catch (const OsError&) {
                failed = true;
                write_failed.insert(offset);
                bad.push_back(offset);
            }
            pass_bytes += chunk_size;
            emit(idx + 1, "writing", failed);
        }

        if (result["status"] != "stopped") {
            // Restarted so that the verifying rate does not include the time and bytes of the
            // writing pass.
            pass_start = clock.now();
            pass_bytes = 0;
            std::uint64_t passed = 0;
            for (std::size_t idx = 0; idx < n && !halted(); ++idx) {
                const std::uint64_t offset = offsets[idx];
                // Already listed as bad by the first pass; reading it would list it twice. No
                // progress record is sent for it, so step numbers can skip.
                if (write_failed.contains(offset)) continue;
                bool ok = false;
                try {
                    // The expected bytes are generated again from the offset, so no written data
                    // is kept in memory. A short read differs in length and fails too.
                    ok = storage->pread(offset, chunk_size) == _deterministic_chunk(offset, chunk_size, run_id);
                } catch (const OsError&) {
                    ok = false;
                }
                if (ok) {
                    result["samples_passed"] = ++passed;
                } else {
                    bad.push_back(offset);
                }
                pass_bytes += chunk_size;
                emit(n + idx + 1, "verifying", !ok);
            }
        }
    } catch (const OsError& e) {
        result["status"] = "error";
        result["error"] = e.what();
    }
    // Only an otherwise clean finish is changed; "stopped" and "error" stay, with the bad offsets
    // found so far beside them.
    if (result["status"] == "genuine" && !bad.empty()) result["status"] = "bad_sectors_found";
    return result;
}

}  // namespace ravlen::drive_detail

namespace ravlen {

using drive_detail::PointFileSet;
using drive_detail::RunId;
using drive_detail::TestControl;

Json spot_check_bad_sectors(const std::string& target_dir, std::int64_t test_bytes, const ProgressCallback& on_progress,
                            const FlagCallback& should_stop, const FlagCallback& should_pause,
                            std::int64_t sample_count, std::size_t chunk_size) {
    const RunId run_id = drive_detail::new_run_id();
    // The files are opened through the callable inside run_spot_check, so an OsError from opening
    // becomes an "error" result and is not thrown to the caller.
    return drive_detail::run_spot_check([&] { return std::make_unique<PointFileSet>(target_dir, TEST_FILENAME); },
                                        run_id, test_bytes, sample_count, chunk_size, false,
                                        TestControl{on_progress, should_stop, should_pause});
}

Json spot_check_bad_sectors_raw(const std::string& drive_letter, std::int64_t test_bytes,
                                const ProgressCallback& on_progress, const FlagCallback& should_stop,
                                const FlagCallback& should_pause, std::int64_t sample_count, std::size_t chunk_size) {
    // Answers with the same keys as a finished check, so callers can read either result alike.
    if (!drive_detail::raw_volume_supported()) {
        return Json{{"status", "error"},       {"method", "spot_check_raw"}, {"test_bytes", test_bytes},
                    {"samples_total", 0},      {"samples_passed", 0},        {"bad_sectors", Json::array()},
                    {"error", RAW_WINDOWS_ONLY}};
    }
    const RunId run_id = drive_detail::new_run_id();
    return drive_detail::run_spot_check(
        [&]() -> std::unique_ptr<drive_detail::TestStorage> { return drive_detail::open_raw_volume(drive_letter); },
        run_id, test_bytes, sample_count, chunk_size, true, TestControl{on_progress, should_stop, should_pause});
}

}  // namespace ravlen
