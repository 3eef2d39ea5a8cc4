// The capacity probe: markers at exponentially growing offsets, each write followed by a re-read
// of the markers written so far, and a bisection between the last clean offset and the one whose
// write did damage.
#include <cmath>
#include <limits>
#include <set>

#include "core/errors.h"
#include "drive_tester/detail.h"

namespace ravlen::drive_detail {
namespace {

// Bisection stops once the gap is this small, so the estimate is a lower bound and not an exact
// size. With 4096-byte markers it is 16384 bytes, and a gap of 8 GiB takes 19 halvings to reach
// it.
constexpr std::int64_t NARROWING_END = 4 * static_cast<std::int64_t>(MARKER_SIZE);

}  // namespace

// Doubles from `unit` while below the claim, then adds one offset near its end. A claim of 10000
// with unit 4096 gives 4096, 8192 and 5904, so the list need not be in ascending order. `unit`
// must not be zero, as doubling would then never reach the claim.
std::vector<std::uint64_t> _choose_exponential_offsets(std::int64_t claimed_bytes, std::uint64_t unit) {
    std::vector<std::uint64_t> offsets;
    const std::int64_t claim = std::max<std::int64_t>(claimed_bytes, 0);
    for (std::uint64_t v = unit; v < static_cast<std::uint64_t>(claim); v *= 2) {
        offsets.push_back(v);
        if (v > std::numeric_limits<std::uint64_t>::max() / 2) break;
    }
    // The last `unit` bytes of the claim, but never below `unit`. The subtraction is signed
    // because a claim of 0 gives -4096, which the maximum then raises to 4096; unsigned it would
    // wrap to a huge offset.
    offsets.push_back(std::max<std::int64_t>(static_cast<std::int64_t>(unit), claim - static_cast<std::int64_t>(unit)));
    return offsets;
}

// Sweeps the offsets until a write does damage, then bisects between the last clean offset and the
// damaging one. `write_and_check` returns true for damage. A sweep without damage keeps the
// initial "genuine" result, and a stop gives no estimate.
ProbeSearch _run_probe_search(const std::function<bool(std::uint64_t)>& write_and_check,
                              const std::vector<std::uint64_t>& offsets, const FlagCallback& should_stop,
                              const std::function<void(std::int64_t)>& on_phase_change) {
    auto stop = [&] { return should_stop && should_stop(); };
    ProbeSearch search{"genuine", std::nullopt, 0};
    // Zero stands for "no clean offset yet", so damage at the first probe gives an estimate of 0.
    std::int64_t last_good = 0;
    for (const std::uint64_t offset : offsets) {
        if (stop()) return {"stopped", std::nullopt, search.probes};
        ++search.probes;
        if (write_and_check(offset)) {
            // Signed: the last offset of the list can lie below the one before it.
            std::int64_t lo = last_good;
            std::int64_t hi = static_cast<std::int64_t>(offset);
            if (on_phase_change) {
                // The number of halvings is log2 of the gap over NARROWING_END, rounded up. A gap
                // that is small or negative is raised to 1, whose logarithm is 0, and is then
                // reported as 1. The figure is only an expectation for progress: such a gap needs
                // no narrowing probe at all.
                const double gap = std::max(1.0, static_cast<double>(hi - lo) / static_cast<double>(NARROWING_END));
                on_phase_change(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(std::log2(gap)))));
            }
            // Keeps `lo` at a clean offset and `hi` at a damaging one. With `hi` below `lo` the
            // difference is negative and the loop does not run.
            while (hi - lo > NARROWING_END && !stop()) {
                const std::int64_t mid = lo + (hi - lo) / 2;
                ++search.probes;
                if (write_and_check(static_cast<std::uint64_t>(mid))) {
                    hi = mid;
                } else {
                    lo = mid;
                }
            }
            // Asked again because the loop may have ended through a stop, which would leave the
            // range too wide for an estimate. should_stop therefore has to go on answering true
            // once it has done so.
            if (stop()) return {"stopped", std::nullopt, search.probes};
            // The lower end is reported because that write did no damage; the true limit may lie
            // up to NARROWING_END higher.
            return {"fake_capacity", static_cast<std::uint64_t>(lo), search.probes};
        }
        last_good = static_cast<std::int64_t>(offset);
    }
    return search;
}

// Connects the search to a real storage: each probe writes a marker, syncs it, re-reads the intact
// ones and emits a record. An OsError, from opening too, becomes a result with status "error";
// other exceptions pass through.
Json run_probe(const StorageOpener& open, const RunId& run_id, std::int64_t claimed_bytes, bool raw,
               const TestControl& control) {
    Json result = {{"status", "genuine"},
                   {"method", raw ? "fast_boundary_probe_raw" : "fast_boundary_probe"},
                   {"claimed_bytes", claimed_bytes},
                   {"real_capacity_estimate", nullptr},
                   {"probes_performed", 0}};
    // Added before "error" so that the keys come in the same order as in the result for
    // unsupported platforms.
    if (raw) result["reported_device_length"] = nullptr;
    result["error"] = nullptr;

    const std::vector<std::uint64_t> offsets = _choose_exponential_offsets(claimed_bytes);
    // Phase, expected count and written offsets live outside the try block; the lambdas update
    // them by reference, and the catch block still needs `written`.
    std::string phase = "sweep";
    std::int64_t narrow_expected = 0;
    std::vector<std::uint64_t> written;
    try {
        const std::unique_ptr<TestStorage> storage = open();
        // Declared after `storage`, so it is destroyed first, while the storage it refers to still
        // exists. This also holds when a probe throws.
        StorageCleanup cleanup(*storage);
        if (raw) {
            if (auto* volume = dynamic_cast<RawVolume*>(storage.get())) {
                const std::optional<std::int64_t> length = volume->get_length();
                if (length) result["reported_device_length"] = *length;
            }
        }
        Clock& clock = *control.clock;
        // Markers found damaged stay damaged on the medium, since nothing writes them again. A
        // narrowing probe therefore re-reads only the markers still intact (its own included):
        // its write shows as damage exactly when it landed on one of them.
        std::set<std::uint64_t> damaged;
        auto write_and_check = [&](std::uint64_t offset) {
            control.wait_while_paused();
            const double t0 = clock.now();
            storage->pwrite(offset, _marker_bytes(offset, run_id));
            storage->fsync_at(offset);
            // Added only after write and sync have succeeded, so a failed write is not counted,
            // while a failed re-read is. The new marker joins the list before the loop and is
            // verified with the others.
            written.push_back(offset);
            bool damage = false;
            for (const std::uint64_t marker : written) {
                if (damaged.contains(marker)) continue;
                if (!_verify_marker(storage->pread(marker, MARKER_SIZE), marker, run_id)) {
                    damaged.insert(marker);
                    damage = true;
                    // One damaged marker settles the answer for this probe, so the rest are not
                    // read.
                    break;
                }
            }
            // Emitted before the result goes back to the search. The record of the damaging sweep
            // probe therefore still says "sweep", with narrow_expected 0.
            control.emit(Json{{"probe_offset", offset},
                              {"probes_performed", written.size()},
                              {"claimed_bytes", claimed_bytes},
                              {"status", damage ? "fake_capacity" : "testing"},
                              {"ms_this_probe", std::llround((clock.now() - t0) * 1000.0)},
                              {"phase", phase},
                              {"sweep_expected", offsets.size()},
                              {"narrow_expected", narrow_expected}});
            return damage;
        };
        auto on_phase_change = [&](std::int64_t expected) {
            phase = "narrow";
            narrow_expected = expected;
        };
        const ProbeSearch search = _run_probe_search(write_and_check, offsets, control.should_stop, on_phase_change);
        result["status"] = search.status;
        if (search.estimate) result["real_capacity_estimate"] = *search.estimate;
        result["probes_performed"] = search.probes;
    } catch (const OsError& e) {
        result["status"] = "error";
        result["error"] = e.what();
        // The search's own count is lost with the exception. If the fifth write fails, this gives
        // 4.
        result["probes_performed"] = written.size();  // the probes made before the failure
    }
    return result;
}

}  // namespace ravlen::drive_detail

namespace ravlen {

Json probe_drive_capacity(const std::string& target_dir, std::int64_t claimed_bytes, const ProgressCallback& on_progress,
                          const FlagCallback& should_stop, const FlagCallback& should_pause) {
    using namespace drive_detail;
    // A new id for each run goes into writing and verifying the markers, which ties them to this
    // run.
    const RunId run_id = new_run_id();
    // The opener captures by reference, which is enough because run_probe calls it before
    // returning.
    return run_probe([&] { return std::make_unique<PointFileSet>(target_dir, TEST_FILENAME); }, run_id, claimed_bytes,
                     false, TestControl{on_progress, should_stop, should_pause});
}

Json probe_drive_capacity_raw(const std::string& drive_letter, std::int64_t claimed_bytes,
                              const ProgressCallback& on_progress, const FlagCallback& should_stop,
                              const FlagCallback& should_pause) {
    using namespace drive_detail;
    // Answered before a run id is made or a volume opened. The keys match those of a raw result
    // from run_probe, so callers can read both alike.
    if (!raw_volume_supported()) {
        return Json{{"status", "error"},
                    {"method", "fast_boundary_probe_raw"},
                    {"claimed_bytes", claimed_bytes},
                    {"real_capacity_estimate", nullptr},
                    {"probes_performed", 0},
                    {"reported_device_length", nullptr},
                    {"error", RAW_WINDOWS_ONLY}};
    }
    const RunId run_id = new_run_id();
    return run_probe([&]() -> std::unique_ptr<TestStorage> { return open_raw_volume(drive_letter); }, run_id,
                     claimed_bytes, true, TestControl{on_progress, should_stop, should_pause});
}

}  // namespace ravlen
