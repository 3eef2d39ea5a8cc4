#pragma once
// Server-sent event streams. Each client of a stream owns one queue; a broadcast copies the
// stream's client list under its lock and, with the lock released, puts the event into every
// queue. Senders therefore never wait for a client; a client that stops reading grows its own
// queue up to a bound, and is then dropped (the page reconnects and fetches the results anew).
// Which streams exist, and which lock guards each list, is for their owners.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/found_file.h"
#include "server/http/route_table.h"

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
    // What the event counts for in a queue's bound: the size of its text (a flat guess when it
    // has none). Fixed once text() has been called.
    std::size_t weight() const { return text_ ? text_->size() : 256; }

private:
    Json data_;
    mutable std::once_flag once_;
    mutable std::optional<std::string> text_;
    bool encoded_ = false;
    bool framed_ = false;
};
using EventPtr = std::shared_ptr<const Event>;

// The events one stream client may have waiting, by weight, before it is dropped.
constexpr std::size_t QUEUE_LIMIT_BYTES = 64 * 1024 * 1024;

class EventQueue {
public:
    explicit EventQueue(std::size_t limit_bytes = QUEUE_LIMIT_BYTES) : limit_(limit_bytes) {}
    // Queues the event; once the waiting events weigh more than the limit, every one of them is
    // dropped, the queue counts as overflowed and takes no more, and the overflow action runs.
    void push(EventPtr event);
    // What to do once, on overflow (run under the queue's own lock; it must not block). An empty
    // function removes it; after that returns, the action will not run.
    void on_overflow(std::function<void()> action);
    bool overflowed() const;
    // The next event, or null when none came within `timeout`.
    EventPtr pop_for(std::chrono::milliseconds timeout);
    // Every waiting event, oldest first; empty when none came within `timeout`.
    std::deque<EventPtr> take_all_for(std::chrono::milliseconds timeout);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<EventPtr> events_;
    std::size_t limit_;
    std::size_t weight_ = 0;
    bool overflowed_ = false;
    std::function<void()> overflow_action_;
};

using ClientList = std::vector<std::shared_ptr<EventQueue>>;

// Hand one event to every client of `clients` (guarded by `lock`). Callable from any thread,
// never blocks on a client; the caller must not hold `lock`.
void broadcast(std::mutex& lock, const ClientList& clients, const Json& event);
// The same for an event given as its JSON text: a sender with many events (one per found file)
// writes each straight from its source instead of building a value first.
void broadcast(std::mutex& lock, const ClientList& clients, Event::Encoded event);
// Events given as their finished frames ("data: {json}\n\n" each, in order): a sender with bursts
// of events hands a burst over at once, and every client still receives one frame per event.
// Nothing is sent for no frames.
void broadcast(std::mutex& lock, const ClientList& clients, Event::Framed frames);

// How often an idle stream writes ": keepalive", so a departed client is noticed.
constexpr std::chrono::milliseconds STREAM_KEEPALIVE_INTERVAL{15000};

// Registers a queue on `clients`, answers 200 text/event-stream and writes every later event as
// "data: {json}\n\n" (": keepalive\n\n" after `keepalive` without one) until the client has gone
// or its queue overflowed (the connection is then ended); then removes the queue. Returns
// streamed().
Reply stream_events(ApiRequest& request, std::mutex& lock, ClientList& clients,
                    std::chrono::milliseconds keepalive = STREAM_KEEPALIVE_INTERVAL,
                    std::size_t queue_limit = QUEUE_LIMIT_BYTES);

}  // namespace ravlen
