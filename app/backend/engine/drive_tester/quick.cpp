// The quick tests: the capacity probe and, when it found nothing, the spot check, joined into one
// verdict.
#include <algorithm>

#include "core/errors.h"
#include "drive_tester/detail.h"

namespace ravlen::drive_detail {

// Builds the result from the probe's record, then lets the spot check refine it only if the probe
// said "genuine". The stages are passed in as callables, so the file and raw variants share this
// logic and differ in the calls they wrap.
Json run_quick_test(const QuickStages& stages, std::int64_t claimed_bytes, bool raw, const TestControl& control) {
    auto stage_control = [&](const char* quick_phase) {
        // Starts from a copy of the caller's control, so everything but the progress callback
        // carries over. The new callback tags a copy of each record with its stage and forwards it
        // through the original control, which it holds by reference.
        TestControl staged = control;
        staged.on_progress = [&control, quick_phase](const Json& record) {
            Json tagged = record;
            tagged["quick_phase"] = quick_phase;
            control.emit(tagged);
        };
        return staged;
    };

    const Json probe = stages.probe(stage_control("probe"));
    // A probe record without a status counts as "error" and ends at the early return below.
    Json result = {{"status", probe.value("status", "error")},
                   {"method", raw ? "quick_raw" : "quick"},
                   {"claimed_bytes", claimed_bytes},
                   {"real_capacity_estimate", probe.value("real_capacity_estimate", Json(nullptr))}};
    if (raw) result["reported_device_length"] = probe.value("reported_device_length", Json(nullptr));
    result["probes_performed"] = probe.value("probes_performed", Json(0));
    // Set before the early return, so these keys are present even when no spot check runs.
    result["bad_sectors"] = Json::array();
    result["spot_check_samples"] = 0;
    result["spot_check_passed"] = 0;
    result["error"] = probe.value("error", Json(nullptr));
    if (result["status"] != "genuine") return result;

    const std::int64_t range = stages.spot_range(probe);
    const Json spot = stages.spot_check(range, stage_control("spot_check"));
    result["bad_sectors"] = spot.value("bad_sectors", Json::array());
    result["spot_check_samples"] = spot.value("samples_total", Json(0));
    result["spot_check_passed"] = spot.value("samples_passed", Json(0));
    const std::string spot_status = spot.value("status", "error");
    // Stopped and error take precedence over bad sectors. A check stopped after two bad samples
    // reports "stopped" and still lists both.
    if (spot_status == "stopped") {
        result["status"] = "stopped";
    } else if (spot_status == "error") {
        result["status"] = "error";
        result["error"] = spot.value("error", Json(nullptr));
    } else if (!result["bad_sectors"].empty()) {
        result["status"] = "bad_sectors_found";
    }
    return result;
}

}  // namespace ravlen::drive_detail

namespace ravlen {

using drive_detail::TestControl;

Json quick_test_drive(const std::string& target_dir, std::int64_t claimed_bytes, const ProgressCallback& on_progress,
                      const FlagCallback& should_stop, const FlagCallback& should_pause, std::int64_t sample_count) {
    drive_detail::QuickStages stages;
    stages.probe = [&](const TestControl& c) {
        return probe_drive_capacity(target_dir, claimed_bytes, c.on_progress, c.should_stop, c.should_pause);
    };
    stages.spot_range = [&](const Json&) {
        try {
            // Free space below the reserve would give a negative range, so it is clamped to 0, for
            // which no offsets are chosen.
            const std::int64_t usable = std::max<std::int64_t>(0, volume_space(target_dir).free - FREE_SPACE_RESERVE);
            return std::min(claimed_bytes, usable);
        } catch (const OsError&) {
            // If the free space cannot be read, the claimed size is used as the range.
            return claimed_bytes;
        }
    };
    stages.spot_check = [&](std::int64_t range, const TestControl& c) {
        return spot_check_bad_sectors(target_dir, range, c.on_progress, c.should_stop, c.should_pause, sample_count);
    };
    // The stage lambdas capture by reference; they are called only during this call, while the
    // parameters they refer to still exist.
    return drive_detail::run_quick_test(stages, claimed_bytes, false, TestControl{on_progress, should_stop, should_pause});
}

Json quick_test_drive_raw(const std::string& drive_letter, std::int64_t claimed_bytes,
                          const ProgressCallback& on_progress, const FlagCallback& should_stop,
                          const FlagCallback& should_pause, std::int64_t sample_count) {
    drive_detail::QuickStages stages;
    stages.probe = [&](const TestControl& c) {
        return probe_drive_capacity_raw(drive_letter, claimed_bytes, c.on_progress, c.should_stop, c.should_pause);
    };
    stages.spot_range = [&](const Json& probe) {
        // A volume that reports its length caps the range; a claim beyond it cannot be sampled.
        const Json reported = probe.value("reported_device_length", Json(nullptr));
        if (reported.is_number_integer()) {
            const auto length = reported.get<std::int64_t>();
            // A length of 0 is treated as not reported. With a claim of 64 GiB, a length of 32 GiB
            // sets the range to 32 GiB, while one of 128 GiB leaves the claim in place.
            if (length != 0 && length < claimed_bytes) return length;
        }
        return claimed_bytes;
    };
    stages.spot_check = [&](std::int64_t range, const TestControl& c) {
        return spot_check_bad_sectors_raw(drive_letter, range, c.on_progress, c.should_stop, c.should_pause, sample_count);
    };
    // `true` selects the method "quick_raw" and adds reported_device_length to the result.
    return drive_detail::run_quick_test(stages, claimed_bytes, true, TestControl{on_progress, should_stop, should_pause});
}

}  // namespace ravlen
