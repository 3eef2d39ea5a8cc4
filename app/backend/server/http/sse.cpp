#include "server/http/sse.h"

#include <algorithm>
#include <thread>

#include "core/json_text.h"

namespace ravlen {

const std::string* Event::text() const {
    if (encoded_) return &*text_;
    std::call_once(once_, [this] {
        try {
            text_ = json_text(data_);
        } catch (const JsonEncodeError&) {
            text_.reset();
        }
    });
    return text_ ? &*text_ : nullptr;
}

void EventQueue::push(EventPtr event) {
    event->text();  // encoded once, before the lock, so its weight is known and stays
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        if (overflowed_) return;
        const std::size_t weight = event->weight();
        if (weight_ + weight > limit_) {
            overflowed_ = true;
            events_.clear();
            weight_ = 0;
            if (overflow_action_) overflow_action_();
            overflow_action_ = nullptr;
            was_empty = true;  // the reader wakes and sees the overflow
        } else {
            was_empty = events_.empty();
            events_.push_back(std::move(event));
            weight_ += weight;
        }
    }
    // The reader only ever waits on an empty queue; waking it once per batch keeps a broadcast to
    // many clients from paying a thread switch per client and event.
    if (was_empty) ready_.notify_one();
}

void EventQueue::on_overflow(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    overflow_action_ = overflowed_ ? nullptr : std::move(action);
}

bool EventQueue::overflowed() const {
    std::lock_guard lock(mutex_);
    return overflowed_;
}

EventPtr EventQueue::pop_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !events_.empty() || overflowed_; }) || events_.empty()) {
        return nullptr;
    }
    EventPtr event = std::move(events_.front());
    events_.pop_front();
    weight_ -= event->weight();
    return event;
}

std::deque<EventPtr> EventQueue::take_all_for(std::chrono::milliseconds timeout) {
    std::deque<EventPtr> taken;
    std::unique_lock lock(mutex_);
    if (ready_.wait_for(lock, timeout, [this] { return !events_.empty() || overflowed_; })) {
        taken.swap(events_);
        weight_ = 0;
    }
    return taken;
}

std::size_t EventQueue::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

namespace {

constexpr std::size_t BATCH_BYTES = 64 * 1024;
constexpr auto STREAM_GATHER_TIME = std::chrono::milliseconds(10);

template <typename Payload>
void broadcast_payload(std::mutex& lock, const ClientList& clients, Payload&& payload) {
    ClientList targets;
    {
        std::lock_guard guard(lock);
        if (clients.empty()) return;
        targets = clients;
    }
    const auto event = std::make_shared<const Event>(std::forward<Payload>(payload));
    for (const auto& queue : targets) {
        try {
            queue->push(event);
        } catch (...) {
            // A queue that cannot take the event (out of memory) misses it; the others do not.
        }
    }
}

void remove_client(std::mutex& lock, ClientList& clients, const std::shared_ptr<EventQueue>& queue) {
    std::lock_guard guard(lock);
    const auto it = std::find(clients.begin(), clients.end(), queue);
    if (it != clients.end()) clients.erase(it);
}

}  // namespace

void broadcast(std::mutex& lock, const ClientList& clients, const Json& event) {
    broadcast_payload(lock, clients, event);
}
void broadcast(std::mutex& lock, const ClientList& clients, Event::Encoded event) {
    broadcast_payload(lock, clients, std::move(event));
}
void broadcast(std::mutex& lock, const ClientList& clients, Event::Framed frames) {
    if (!frames.frames.empty()) broadcast_payload(lock, clients, std::move(frames));
}

Reply stream_events(ApiRequest& request, std::mutex& lock, ClientList& clients, std::chrono::milliseconds keepalive,
                    std::size_t queue_limit) {
    auto queue = std::make_shared<EventQueue>(queue_limit);
    // An overflow ends the connection, so a write waiting on the client fails and the loop ends.
    queue->on_overflow([&exchange = request.exchange] { exchange.abort(); });
    {
        std::lock_guard guard(lock);
        clients.push_back(queue);
    }
    // The queue leaves the list on every way out, an exception included, and no overflow reaches
    // the exchange after that.
    struct Deregister {
        std::mutex& lock;
        ClientList& clients;
        const std::shared_ptr<EventQueue>& queue;
        ~Deregister() {
            queue->on_overflow(nullptr);
            remove_client(lock, clients, queue);
        }
    } deregister{lock, clients, queue};

    http::Headers headers = request.cors;
    headers.emplace_back("Content-Type", "text/event-stream");
    headers.emplace_back("Connection", "keep-alive");
    if (!request.exchange.start_stream(200, headers)) return streamed();
    std::string frames;  // kept across batches, so a busy stream reuses its room
    for (;;) {
        std::deque<EventPtr> events = queue->take_all_for(keepalive);
        if (queue->overflowed()) break;
        if (events.empty()) {
            if (!request.exchange.write_stream(": keepalive\n\n")) break;
            continue;
        }
        // A busy sender (a scan finds thousands of files a second) hands events over one by one;
        // a short wait lets them gather, so one wake-up and one write carry many of them.
        if (events.size() < 64) {
            std::this_thread::sleep_for(STREAM_GATHER_TIME);
            for (EventPtr& more : queue->take_all_for(std::chrono::milliseconds(0))) events.push_back(std::move(more));
        }
        // Events that were already waiting go out together, in order, in writes of modest size.
        frames.clear();
        bool ok = true;
        for (const EventPtr& event : events) {
            const std::string* text = event->text();
            if (text == nullptr) {
                ok = false;
                break;
            }
            if (event->framed() && text->size() >= BATCH_BYTES) {
                // A large burst goes out from where it lies, after what was gathered before it.
                ok = (frames.empty() || request.exchange.write_stream(frames)) && request.exchange.write_stream(*text);
                frames.clear();
                if (!ok) break;
                continue;
            }
            if (event->framed()) {
                frames.append(*text);
            } else {
                frames.append("data: ").append(*text).append("\n\n");
            }
            if (frames.size() >= BATCH_BYTES) {
                ok = request.exchange.write_stream(frames);
                frames.clear();
                if (!ok) break;
            }
        }
        if (!frames.empty() && !request.exchange.write_stream(frames)) break;
        if (!ok) break;
    }
    return streamed();
}

}  // namespace ravlen
