#pragma once
// Drive tests: prove or clear a drive of fake capacity (writes past the real flash size that
// wrap onto lower addresses) and of bad sectors.
//
// - test_drive_capacity: the full test; fills a folder on the drive with self-describing data in
//   256 MiB blocks, verifies each block from the device and re-reads checkpoints.
// - probe_drive_capacity(_raw): markers at exponentially spaced offsets, then a bisection.
// - spot_check_bad_sectors(_raw): 300 random 64 KiB samples, all written, then all read back.
// - quick_test_drive(_raw): the probe and, when it found nothing, the spot check.
//
// Each test runs on the caller's thread and reports through three plain callbacks. Progress and
// result records are ordered JSON objects whose keys reach the page in the order built.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/found_file.h"
#include "drive_storage/drive_storage.h"

namespace ravlen {

using ProgressCallback = std::function<void(const Json& record)>;
using FlagCallback = std::function<bool()>;  // should_stop, should_pause (an empty one: never)

inline const std::string TEST_FILENAME = "RavlenDriveTest_SAFE_TO_DELETE.tmp";
inline constexpr std::int64_t DEFAULT_SPOT_CHECK_SAMPLES = 300;
inline constexpr std::size_t SPOT_CHECK_CHUNK = 65536;
inline constexpr std::int64_t FREE_SPACE_RESERVE = 67108864;  // left free on the drive
inline const std::string RAW_WINDOWS_ONLY = "Raw device access is currently Windows-only.";

// The full write-and-verify test. A failing free-space query throws before any file exists;
// every other I/O failure comes back as status "error". `max_test_bytes` 0 or less: no cap.
Json test_drive_capacity(const std::string& target_dir, std::int64_t claimed_bytes, const ProgressCallback& on_progress,
                         const FlagCallback& should_stop, std::optional<std::int64_t> max_test_bytes = std::nullopt,
                         const FlagCallback& should_pause = {}, bool verify_filler = true);

Json probe_drive_capacity(const std::string& target_dir, std::int64_t claimed_bytes, const ProgressCallback& on_progress,
                          const FlagCallback& should_stop, const FlagCallback& should_pause = {});
Json probe_drive_capacity_raw(const std::string& drive_letter, std::int64_t claimed_bytes,
                              const ProgressCallback& on_progress, const FlagCallback& should_stop,
                              const FlagCallback& should_pause = {});

Json spot_check_bad_sectors(const std::string& target_dir, std::int64_t test_bytes, const ProgressCallback& on_progress,
                            const FlagCallback& should_stop, const FlagCallback& should_pause = {},
                            std::int64_t sample_count = DEFAULT_SPOT_CHECK_SAMPLES,
                            std::size_t chunk_size = SPOT_CHECK_CHUNK);
Json spot_check_bad_sectors_raw(const std::string& drive_letter, std::int64_t test_bytes,
                                const ProgressCallback& on_progress, const FlagCallback& should_stop,
                                const FlagCallback& should_pause = {},
                                std::int64_t sample_count = DEFAULT_SPOT_CHECK_SAMPLES,
                                std::size_t chunk_size = SPOT_CHECK_CHUNK);

Json quick_test_drive(const std::string& target_dir, std::int64_t claimed_bytes, const ProgressCallback& on_progress,
                      const FlagCallback& should_stop, const FlagCallback& should_pause = {},
                      std::int64_t sample_count = DEFAULT_SPOT_CHECK_SAMPLES);
Json quick_test_drive_raw(const std::string& drive_letter, std::int64_t claimed_bytes,
                          const ProgressCallback& on_progress, const FlagCallback& should_stop,
                          const FlagCallback& should_pause = {},
                          std::int64_t sample_count = DEFAULT_SPOT_CHECK_SAMPLES);

}  // namespace ravlen
