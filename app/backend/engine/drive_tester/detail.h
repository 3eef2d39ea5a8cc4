#pragma once
// The drive tests' algorithms behind the public entry points, open to the module's tests: each
// runs against any TestStorage (the test files on the drive, a raw volume, or an in-memory
// drive model), with a clock that tests can replace.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/found_file.h"
#include "drive_tester/drive_tester.h"
#include "drive_tester/patterns.h"
#include "drive_storage/drive_storage.h"

namespace ravlen::drive_detail {

class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() = 0;  // seconds, monotonic
    virtual void sleep(double seconds) = 0;
};
Clock& system_clock();

inline constexpr std::uint64_t VERIFY_BLOCK_SIZE = 268435456;
inline constexpr std::int64_t DEFAULT_CHECKPOINTS = 40;
inline constexpr std::uint64_t RAW_ALIGN = 4096;

// The callbacks of one test and the clock it measures with.
struct TestControl {
    ProgressCallback on_progress;
    FlagCallback should_stop;
    FlagCallback should_pause;
    Clock* clock = &system_clock();

    bool stop_requested() const { return should_stop && should_stop(); }
    void emit(const Json& record) const {
        if (on_progress) on_progress(record);
    }
    // Sleeps in 0.3 s steps while paused and no stop is requested; returns the seconds slept.
    double wait_while_paused() const;
};

using StorageOpener = std::function<std::unique_ptr<TestStorage>()>;

// Rounded to one decimal, as rates are shown.
double round1(double value);

// ---- full test
std::vector<std::int64_t> _choose_checkpoints(std::int64_t range, std::int64_t count = DEFAULT_CHECKPOINTS,
                                              std::size_t chunk_size = CHUNK_SIZE);
// `space`: the filesystem that holds the test data (its free space bounds the test; its files
// and its own share explain the part of the claim that the test could not reach).
Json run_full_test(TestStorage& storage, const RunId& run_id, const VolumeSpace& space, std::int64_t claimed_bytes,
                   std::optional<std::int64_t> max_test_bytes, bool verify_filler, const TestControl& control);

// ---- capacity probe
std::vector<std::uint64_t> _choose_exponential_offsets(std::int64_t claimed_bytes, std::uint64_t unit = MARKER_SIZE);

struct ProbeSearch {
    std::string status;  // "genuine", "fake_capacity" or "stopped"
    std::optional<std::uint64_t> estimate;
    std::int64_t probes = 0;
};
ProbeSearch _run_probe_search(const std::function<bool(std::uint64_t)>& write_and_check,
                              const std::vector<std::uint64_t>& offsets, const FlagCallback& should_stop,
                              const std::function<void(std::int64_t)>& on_phase_change = {});
// The probe on the storage that `open` returns (a RawVolume for the raw variant).
Json run_probe(const StorageOpener& open, const RunId& run_id, std::int64_t claimed_bytes, bool raw,
               const TestControl& control);

// ---- spot check and quick tests
std::vector<std::uint64_t> _choose_spot_check_offsets(std::int64_t range, std::int64_t count,
                                                      std::uint64_t sample_size, ByteView seed);
Json run_spot_check(const StorageOpener& open, const RunId& run_id, std::int64_t test_bytes, std::int64_t sample_count,
                    std::size_t chunk_size, bool raw, const TestControl& control);

struct QuickStages {
    std::function<Json(const TestControl&)> probe;
    // The spot check's range, asked once the probe came back "genuine".
    std::function<std::int64_t(const Json& probe_result)> spot_range;
    std::function<Json(std::int64_t range, const TestControl&)> spot_check;
};
Json run_quick_test(const QuickStages& stages, std::int64_t claimed_bytes, bool raw, const TestControl& control);

}  // namespace ravlen::drive_detail
