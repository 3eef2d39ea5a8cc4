/*
 * Runs the engine inside a test process against a home and an app folder of its own, and talks to
 * it over HTTP and the scan event stream. ScanWorld resets the shared scan state and shortens the
 * timings before it starts the engine, and puts the process-wide settings back after the engine
 * has gone. A scan opens the event stream first, then starts the job, collects events until
 * "scan_complete" and waits for the job to end. That state and those settings belong to the whole
 * process, so two worlds must not exist at once.
 */
#include "server/testing/scan_test_util.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "core/json_text.h"
#include "platform/process.h"
#include "platform/program.h"
#include "core/text.h"
#include "server/jobs/scan_job.h"
#include "server/jobs/state.h"

namespace ravlen::testing {
namespace fs = std::filesystem;

ScanWorld::ScanWorld() : home_(root_ / "home"), app_(root_ / "app") {
    fs::create_directories(home_);
    fs::create_directories(app_);
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    set_app_dir(app_);
    {
        std::lock_guard lock(SCAN_LOCK);
        SCAN_STATE = ScanState{};
    }
    ScanTiming timing;
    timing.watchdog_poll = std::chrono::milliseconds(100);
    timing.stall_warning_seconds = 1.0;
    timing.pause_poll = std::chrono::milliseconds(20);
    set_scan_timing(timing);
    detail::set_raw_path_lookup({});
    // The engine starts last, so it finds the folders, the state and the timings already in place.
    engine_ = std::make_unique<TestEngine>();
}

ScanWorld::~ScanWorld() {
    {
        // A test that failed half-way may leave a job paused: end it.
        std::lock_guard lock(SCAN_LOCK);
        SCAN_STATE.stop_requested = true;
        SCAN_STATE.is_paused = false;
    }
    eventually([] { return !scan_job_active(); }, 30.0);
    // The engine goes before the hooks, the app folder and HOME are put back, so no request is
    // served with half-restored settings.
    engine_.reset();
    detail::set_raw_path_lookup({});
    set_scan_timing(ScanTiming{});
    set_app_dir({});
    if (old_home_) {
        ::setenv("HOME", old_home_->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

namespace {
ScanWorld::JsonAnswer to_json_answer(const std::optional<Answer>& a) {
    if (!a) throw std::runtime_error("no answer");
    ScanWorld::JsonAnswer out;
    out.status = a->status;
    out.raw = *a;
    // An empty body becomes a null value and is not handed to the parser.
    out.body = a->body.empty() ? Json() : parse_json_text(a->body);
    return out;
}
}  // namespace

ScanWorld::JsonAnswer ScanWorld::post(const std::string& path, const Json& body) const {
    return to_json_answer(fetch(port(), "POST", path, {{"Content-Type", "application/json"}}, json_text(body)));
}

ScanWorld::JsonAnswer ScanWorld::get(const std::string& target) const {
    return to_json_answer(fetch(port(), "GET", target));
}

std::vector<Json> ScanWorld::scan(const std::string& target_path, const std::string& mode, const std::string& name,
                                  double timeout) const {
    wait_idle();
    // Opened before the start request, so that the first events of the job are not missed.
    ScanStream stream(port());
    const JsonAnswer started = post("/api/start-scan", Json{{"target_path", target_path}, {"target_name", name}, {"mode", mode}});
    if (started.status != 200) throw std::runtime_error("start-scan answered " + started.raw.body);
    std::vector<Json> events = stream.until_complete(timeout);
    // "scan_complete" can arrive while the job is still finishing, so the next scan would
    // otherwise risk being refused.
    wait_idle();
    return events;
}

void ScanWorld::wait_idle(double timeout) const {
    if (!eventually([] { return !scan_job_active(); }, timeout)) throw std::runtime_error("the scan job did not end");
}

ScanStream::ScanStream(std::uint16_t port) : connection_(std::make_unique<Connection>(port)) {
    connection_->send(request_text("GET", "/api/scan-stream", port));
    // The stream registers its queue before it answers, so once the headers are read, later events
    // will reach this client.
    connection_->read_until("\r\n\r\n");
}

std::optional<Json> ScanStream::next(double timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // The deadline is fixed at entry, so keep-alive comments do not extend the wait.
        if (left <= 0) return std::nullopt;
        const std::string frame = connection_->read_until("\n\n", left);
        if (frame.size() < 2 || frame.compare(frame.size() - 2, 2, "\n\n") != 0) return std::nullopt;
        if (frame.rfind("data: ", 0) != 0) continue;  // a keep-alive comment
        // Cuts the 6 characters of "data: " and the 2 line breaks: a 15-character frame holding
        // {"a":1} leaves 7.
        return parse_json_text(std::string_view(frame).substr(6, frame.size() - 8));
    }
}

std::vector<Json> ScanStream::until_complete(double timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    std::vector<Json> events;
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        const std::optional<Json> event = next(left);
        // On a timeout the events so far are returned without an error, so the last one need not
        // be "scan_complete".
        if (!event) return events;
        events.push_back(*event);
        if (event->value("type", "") == "scan_complete") return events;
    }
}

std::vector<Json> of_type(const std::vector<Json>& events, const std::string& type) {
    std::vector<Json> out;
    for (const Json& e : events) {
        if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
}

}  // namespace ravlen::testing
