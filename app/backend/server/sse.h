#pragma once
// Server-sent event streams: GET /api/scan-stream and GET /api/drivetest-stream. Each client of
// a stream owns one unbounded queue; a broadcast copies the stream's client list under its lock
// and, with the lock released, puts the event into every queue. Jobs therefore never wait for a
// client, and a client that stops reading only grows its own queue.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/found_file.h"
#include "server/routes.h"

namespace ravlen {

// An event as broadcast: a value nobody changes afterwards, shared by every queue. Its JSON text
// is made once, by the first stream that writes it.
class Event {
public:
    explicit Event(Json data) : data_(std::move(data)) {}
    // An event made by its sender as JSON text (in the engine's layout) instead of as a value.
    struct Encoded {
        std::string text;
    };
    explicit Event(Encoded encoded) : text_(std::move(encoded.text)), encoded_(true) {}
    // Several events at once as their finished stream frames, "data: {json}\n\n" each.
    struct Framed {
        std::string frames;
    };
    explicit Event(Framed framed) : text_(std::move(framed.frames)), encoded_(true), framed_(true) {}
    // The value; null for an event that came as text.
    const Json& data() const { return data_; }
    // The encoded text (the frames, for framed events), or null when the event holds something
    // JSON cannot carry.
    const std::string* text() const;
    bool framed() const { return framed_; }

private:
    Json data_;
    mutable std::once_flag once_;
    mutable std::optional<std::string> text_;
    bool encoded_ = false;
    bool framed_ = false;
};
using EventPtr = std::shared_ptr<const Event>;

class EventQueue {
public:
    void push(EventPtr event);
    // The next event, or null when none came within `timeout`.
    EventPtr pop_for(std::chrono::milliseconds timeout);
    // Every waiting event, oldest first; empty when none came within `timeout`.
    std::deque<EventPtr> take_all_for(std::chrono::milliseconds timeout);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<EventPtr> events_;
};

using ClientList = std::vector<std::shared_ptr<EventQueue>>;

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

// How often an idle stream writes ": keepalive", so a departed client is noticed.
constexpr std::chrono::milliseconds STREAM_KEEPALIVE_INTERVAL{15000};

// Registers a queue on `clients`, answers 200 text/event-stream and writes every later event as
// "data: {json}\n\n" (": keepalive\n\n" after `keepalive` without one) until the client has gone;
// then removes the queue. Returns streamed().
Reply stream_events(ApiRequest& request, std::mutex& lock, ClientList& clients,
                    std::chrono::milliseconds keepalive = STREAM_KEEPALIVE_INTERVAL);

// GET /api/scan-stream and GET /api/drivetest-stream.
void register_stream_routes(RouteTable& table, std::chrono::milliseconds keepalive = STREAM_KEEPALIVE_INTERVAL);

}  // namespace ravlen
