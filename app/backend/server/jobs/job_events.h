#pragma once
// The jobs' event streams: the scan stream (GET /api/scan-stream) and the drive-test stream
// (GET /api/drivetest-stream), each a list of client queues guarded by its job's lock.

#include <string>

#include "core/found_file.h"
#include "server/http/sse.h"

namespace ravlen {

// Both lists live until the process ends and are never destroyed: a connection thread still
// streaming when the process exits deregisters its queue after static destructors have run.
extern ClientList& SSE_CLIENTS;             // guarded by SCAN_LOCK
extern ClientList& DRIVE_TEST_SSE_CLIENTS;  // guarded by DRIVE_TEST_LOCK

// Hand one event to every client of the scan stream / the drive-test stream. Callable from any
// thread, never blocks on a client; the caller must not hold SCAN_LOCK / DRIVE_TEST_LOCK.
void broadcast_sse(const Json& event);
void broadcast_drivetest_sse(const Json& event);
// The same for a scan event given as its JSON text: a sender with many events (one per found
// file) writes each straight from its source instead of building a value first.
void broadcast_sse_text(std::string event_text);
// Scan events given as their finished frames ("data: {json}\n\n" each, in order): a sender with
// bursts of events (the records of one carved chunk) hands a burst over at once, and every client
// still receives one frame per event.
void broadcast_sse_frames(std::string frames);

}  // namespace ravlen
