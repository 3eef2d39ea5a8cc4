#pragma once
// The drive-test job: runs one drive test on a thread of its own, forwards its progress records
// to the drive-test event stream, warns the page when the drive has gone silent, and stores the
// result in DRIVE_TEST_STATE. The routes that start, pause and stop it are in
// server/routes/routes_drivetest.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/found_file.h"
#include "drive_tester/drive_tester.h"
#include "server/jobs/job_control.h"

namespace ravlen {

inline const std::string RAW_CONFIRMATION_PHRASE = "SZBKU KEEK HSJSU";

// Claims DRIVE_TEST_STATE for a test of `target` ("E:" or a folder), shown to the page as
// `target_dir`, and runs run_drive_test_process on a thread of its own. False, with nothing
// started, while another test holds the state. When no thread can be started the state is
// given back and the error thrown on. The job keeps `hold` (a claim on the disk it writes) until
// it has finished.
bool start_drive_test_job(const std::string& target_dir, const std::string& target, std::int64_t claimed_bytes,
                          std::optional<std::int64_t> max_test_bytes, const std::string& method, bool verify_filler,
                          std::shared_ptr<const void> hold = nullptr);

// Runs the tester for `method` ("full" or "quick_raw") on the calling thread, with the stall
// watchdog beside it; ends with DRIVE_TEST_STATE idle, the result stored and "complete" sent.
// The caller has claimed the state.
void run_drive_test_process(const std::string& target_dir, std::int64_t claimed_bytes,
                            std::optional<std::int64_t> max_test_bytes = std::nullopt,
                            const std::string& method = "full", bool verify_filler = false);

namespace detail {

// One call of a tester, as the job makes it.
struct DriveTestCall {
    std::string method;
    std::string target;  // the folder, or the drive ("E:") for "quick_raw"
    std::int64_t claimed_bytes = 0;
    std::optional<std::int64_t> max_test_bytes;
    bool verify_filler = false;
    ProgressCallback on_progress;
    FlagCallback should_stop;
    FlagCallback should_pause;
};
using DriveTester = std::function<Json(const DriveTestCall&)>;
// Replaces the testers (tests); an empty function restores the real ones.
void set_drive_tester(DriveTester tester);

struct StallWatchdogTiming {
    std::chrono::milliseconds poll{2000};
    double threshold = STALL_WARNING_SECONDS;  // method "full"
    double quick_raw_threshold = 3.0;
    double repeat = 10.0;
};
// Replaces the watchdog's timing (tests); the default restores it.
void set_stall_watchdog_timing(const StallWatchdogTiming& timing = {});

// A byte count as the start route reads it: a whole number, a number truncated toward zero, or
// a string of decimal digits (white space around it allowed); anything else is 0.
std::int64_t byte_count(const Json& value);
// The drive letter part of a Windows path ("E:" from "E:\\folder" or "e:"); empty for anything
// else, network paths included: a raw test writes to a drive that has a letter.
std::string windows_drive_letter(const std::string& path);

}  // namespace detail

// The drive part of a path on this platform (Windows: "E:"; elsewhere always empty).
std::string drive_part(const std::string& path);
// Whether this process may write into the folder.
bool may_write(const std::string& folder);

}  // namespace ravlen
