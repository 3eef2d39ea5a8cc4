/*
 * Pairs each stream's client list with the lock that guards it, so the senders differ only in that
 * pair and in the event's form.
 */
#include "server/jobs/job_events.h"

#include "server/jobs/state.h"

namespace ravlen {

ClientList& SSE_CLIENTS = *new ClientList;
ClientList& DRIVE_TEST_SSE_CLIENTS = *new ClientList;

void broadcast_sse(const Json& event) { broadcast(SCAN_LOCK, SSE_CLIENTS, event); }
void broadcast_drivetest_sse(const Json& event) { broadcast(DRIVE_TEST_LOCK, DRIVE_TEST_SSE_CLIENTS, event); }
void broadcast_sse_text(std::string event_text) {
    broadcast(SCAN_LOCK, SSE_CLIENTS, Event::Encoded{std::move(event_text)});
}
// Framed text already carries its "data: " prefixes and blank lines, unlike the bare JSON of
// Encoded, so the wrappers are not interchangeable.
void broadcast_sse_frames(std::string frames) { broadcast(SCAN_LOCK, SSE_CLIENTS, Event::Framed{std::move(frames)}); }

}  // namespace ravlen
