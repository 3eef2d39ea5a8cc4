#pragma once
// Process-wide engine state shared by routes, jobs and watchdogs. Three plain, non-recursive
// mutexes; a thread never holds two of them, and nothing is written to a socket while one is
// held (routes copy what they need under the lock and answer after releasing it).

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/found_file.h"
#include "server/jobs/job_control.h"

namespace ravlen {

// The current or last recovery scan.
struct ScanState : JobFlags {
    Json progress = 0;  // an integer during raw passes, a number with one decimal during a walk
    std::string current_path;
    std::vector<FoundFile> found_files;  // a record's id is its position here
    std::array<int, 100> sector_map{};   // 0 untouched, 1 reached, 2 reached with nothing found
    std::string target_name;
    std::string target_path;
};

// The current or last drive test.
struct DriveTestState : JobFlags {
    std::string target_dir;
    std::int64_t claimed_bytes = 0;
    Json result = nullptr;          // the last finished test's result, null while one runs
    double last_progress_at = 0.0;  // wall-clock seconds
    // Said once at start when an unfinished block-device probe was undone (or could not be).
    std::string restore_notice;
};

extern std::mutex SCAN_LOCK;        // guards SCAN_STATE and SSE_CLIENTS
extern ScanState SCAN_STATE;
extern std::mutex DRIVE_TEST_LOCK;  // guards DRIVE_TEST_STATE and DRIVE_TEST_SSE_CLIENTS
extern DriveTestState DRIVE_TEST_STATE;

extern std::mutex HEARTBEAT_LOCK;   // guards the two heartbeat fields
extern double LAST_HEARTBEAT_AT;    // wall-clock seconds of the last heartbeat (or of binding)
extern std::int64_t HEARTBEAT_COUNT;

// Wall-clock time in seconds since the epoch, with fraction.
double now_seconds();

}  // namespace ravlen
