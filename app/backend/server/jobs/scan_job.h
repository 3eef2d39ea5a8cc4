#pragma once
// The recovery scan job, run_scan_process: one job at a time, on a thread of its own, filling
// SCAN_STATE and telling the page through scan events. A folder is walked (files still there,
// trash folders, temporary and deleted-looking names) and, in a deep scan, followed by a raw
// pass over the disk behind it where the system offers one; an image file or a device node goes
// through the raw scan pipeline. A stall watchdog beside every job explains a scan that seems to
// stand still. Every job ends with exactly one "scan_complete" event.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/found_file.h"
#include "server/jobs/job_control.h"

namespace ravlen {

// The job's clocks; tests shorten them.
struct ScanTiming {
    std::chrono::milliseconds watchdog_poll{2000};
    double stall_warning_seconds = STALL_WARNING_SECONDS;
    std::chrono::milliseconds pause_poll{300};
    double progress_interval = 0.25;  // least seconds between two throttled progress events
};
void set_scan_timing(const ScanTiming& timing);

// Starts run_scan_process on a new thread unless a job is still running (its final event
// included); false then, and nothing is started. The job keeps `hold` (a claim on the disk it
// reads) until it has finished.
bool start_scan_job(const std::string& target_path, const std::string& target_name, const std::string& mode,
                    std::shared_ptr<const void> hold = nullptr);
// Whether a job started by start_scan_job has not yet finished.
bool scan_job_active();

// Puts a loaded session's records in place of the results and marks the scan finished, unless a
// job started by start_scan_job is still running (it owns the list then): false, and nothing
// changes. The check and the swap happen in one hold of SCAN_LOCK.
bool replace_results_unless_active(std::vector<FoundFile> records);

// The job itself; returns after its "scan_complete" event. `mode` is "quick" or "deep".
void run_scan_process(const std::string& target_path, const std::string& target_name,
                      const std::string& mode = "deep");

// ---- for the job's branches and the platform files -------------------------------------------
// Appends `record` to found_files under SCAN_LOCK (and sets current_path in the same hold when
// given), then sends its "file_found" event without the `hidden` keys. Returns the list's new
// length.
std::size_t add_found_file(FoundFile record, std::initializer_list<std::string_view> hidden,
                           const std::string* current_path = nullptr);
// An "error" event.
void send_scan_error(const std::string& message);
// Whether a stop was requested; waits (polling) while the scan is paused and no stop is asked.
bool _should_stop();
void _wait_while_paused();

namespace detail {

// The "error" text when an image or device node may not be read: how to start the engine with
// root's rights.
std::string raw_device_refused_message(const std::string& target_path);
// The "error" text when the deep follow-up may not read `raw_path`: the same for a folder's disk.
std::string raw_pass_refused_message(const std::string& raw_path);
// The "error" text when listing a folder is refused, on systems without advice of their own.
std::string plain_listing_refused_message();
// The "error" text when the user did not grant access to `path` when asked.
std::string access_not_granted_message(const std::string& path);

// The sector-map cell for a progress value: min(99, whole part).
int sector_cell(double percent);
// The walk's estimate after `examined` files: raised to examined / 0.85 + 200 once 85 % of it
// is reached.
std::int64_t _refine_estimate(std::int64_t estimate, std::int64_t examined);
// "1,234,567".
std::string thousands(std::int64_t value);

// The raw path behind a folder for the deep follow-up; DeviceScanner's by default. Tests point
// it at an image to run the follow-up where the system has no raw path.
using RawPathLookup = std::function<std::optional<std::string>(const std::string& folder)>;
void set_raw_path_lookup(RawPathLookup lookup);

}  // namespace detail
}  // namespace ravlen
