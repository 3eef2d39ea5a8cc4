/*
 * Defines the engine's shared state, its mutexes and the wall clock used for its time stamps.
 */
#include "server/jobs/state.h"

#include <chrono>

namespace ravlen {

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::mutex SCAN_LOCK;
ScanState SCAN_STATE;
std::mutex DRIVE_TEST_LOCK;
DriveTestState DRIVE_TEST_STATE;

std::mutex HEARTBEAT_LOCK;
// Starts at load time, not 0, so silence is never measured from the epoch.
double LAST_HEARTBEAT_AT = now_seconds();
std::int64_t HEARTBEAT_COUNT = 0;

}  // namespace ravlen
