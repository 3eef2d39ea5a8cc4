/*
 * Runs the engine from binding to exit. start_server tries bind_engine, then try_port_takeover,
 * and returns when neither gives a server; otherwise it resets the heartbeat time, detaches
 * heartbeat_watchdog and blocks in serve_forever. The watchdog compares the shared heartbeat time
 * with the clock and, after too long a silence, sets the scan's stop flag and calls end_process.
 * The replaceable settings (app folder, log sink, exit function) are function-local statics, read
 * and written under their mutex.
 */
#include "server/lifecycle.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/json_text.h"
#include "server/request_handler.h"
#include "server/state.h"

namespace ravlen {
namespace {

constexpr double TAKEOVER_PROBE_TIMEOUT = 3.0;
constexpr auto TAKEOVER_RETRY = std::chrono::milliseconds(500);
constexpr auto TAKEOVER_DEADLINE = std::chrono::seconds(15);

std::mutex& paths_mutex() {
    static std::mutex m;
    return m;
}
std::filesystem::path& app_dir_override() {
    static std::filesystem::path p;
    return p;
}

std::mutex& output_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(std::string_view)>& log_sink() {
    static std::function<void(std::string_view)> sink;
    return sink;
}
std::function<void(int)>& exit_function() {
    static std::function<void(int)> fn;
    return fn;
}

// Built once, on the first call, and then shared as const, so every server bound with the default
// routes uses the same table.
std::shared_ptr<const RouteTable> engine_routes() {
    static const std::shared_ptr<const RouteTable> table = [] {
        auto t = std::make_shared<RouteTable>();
        register_all_routes(*t);
        return t;
    }();
    return table;
}

}  // namespace

std::filesystem::path executable_dir() {
    const std::filesystem::path program = executable_path();
    return program.empty() ? std::filesystem::current_path() : program.parent_path();
}

// Holds paths_mutex to the end, so nothing called from here may call app_dir or set_app_dir: the
// mutex is not recursive.
std::filesystem::path app_dir() {
    std::lock_guard lock(paths_mutex());
    if (!app_dir_override().empty()) return app_dir_override();
    return executable_dir() / "app";
}
std::filesystem::path frontend_dir() { return app_dir() / "frontend"; }
std::filesystem::path frontend_index() { return frontend_dir() / "index.html"; }
std::filesystem::path base_dir() { return app_dir(); }
std::filesystem::path scratch_dir() { return base_dir(); }

void set_app_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(paths_mutex());
    app_dir_override() = dir;
}

void log_line(std::string_view line) {
    std::lock_guard lock(output_mutex());
    // The sink runs with output_mutex held, so it must not call log_line, set_log_sink or
    // end_process itself; that would lock the same mutex twice.
    if (log_sink()) {
        log_sink()(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void set_log_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(output_mutex());
    log_sink() = std::move(sink);
}

void end_process(int status) {
    // Copied out so that the function runs without output_mutex and may still log.
    std::function<void(int)> fn;
    {
        std::lock_guard lock(output_mutex());
        fn = exit_function();
    }
    // _Exit need not flush stdio buffers, so both streams are flushed first.
    std::fflush(stdout);
    std::fflush(stderr);
    if (fn) {
        fn(status);
        return;
    }
    std::_Exit(status);
}

void set_exit_function(std::function<void(int)> fn) {
    std::lock_guard lock(output_mutex());
    exit_function() = std::move(fn);
}

std::unique_ptr<http::Server> bind_engine(const std::string& address, std::uint16_t port,
                                          std::shared_ptr<const RouteTable> routes, std::filesystem::path frontend) {
    auto handler = std::make_shared<RavlenRequestHandler>(routes ? std::move(routes) : engine_routes(),
                                                          frontend.empty() ? frontend_dir() : std::move(frontend), port);
    auto server = http::bind_server(address, port, [handler](const http::Request& request, http::Exchange& exchange) {
        handler->handle(request, exchange);
    });
    // With port 0 the real port is known only after binding, so the handler, built earlier with 0,
    // learns it here.
    if (server) handler->set_port(server->port());  // before anything is served
    return server;
}

std::unique_ptr<http::Server> try_port_takeover(const std::string& address, std::uint16_t port) {
    const auto status = http::client_request("127.0.0.1", port, "GET", "/api/admin-status", {}, "", TAKEOVER_PROBE_TIMEOUT);
    if (!status || status->status >= 400) return nullptr;
    Json answer;
    try {
        answer = parse_json_text(status->body);
    } catch (const Json::parse_error&) {
        return nullptr;
    }
    if (!answer.is_object() || answer.value("status", Json()) != "success") return nullptr;
    const Json elevated = answer.value("is_elevated", Json(false));
    // A missing or null is_elevated counts as not elevated and lets the takeover go on; true, or
    // any other non-boolean such as 1 or "no", stops it.
    if (elevated.is_boolean() ? elevated.get<bool>() : !elevated.is_null()) return nullptr;
    if (!is_running_elevated()) return nullptr;

    const auto handover = http::client_request("127.0.0.1", port, "POST", "/api/shutdown",
                                               {{"Content-Type", "application/json"}},
                                               json_text(Json{{"reason", "takeover"}}), TAKEOVER_PROBE_TIMEOUT);
    if (!handover || handover->status >= 400) return nullptr;

    const auto deadline = std::chrono::steady_clock::now() + TAKEOVER_DEADLINE;
    // The other instance needs time to let go of the port, so each try follows a 500 ms pause: at
    // most 30 tries in 15 s.
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(TAKEOVER_RETRY);
        if (auto server = bind_engine(address, port)) return server;
    }
    return nullptr;
}

void start_server(std::uint16_t port) {
    auto server = bind_engine(BIND_ADDRESS, port);
    if (!server) server = try_port_takeover(BIND_ADDRESS, port);
    if (!server) {
        log_line("[*] Another Ravlen backend already serves port " + std::to_string(port) +
                 "; this window will attach to it.");
        return;
    }
    {
        // A takeover can last many seconds, so silence is counted from here, before the watchdog
        // first looks.
        std::lock_guard lock(HEARTBEAT_LOCK);
        LAST_HEARTBEAT_AT = now_seconds();
    }
    std::thread([] { heartbeat_watchdog(); }).detach();
    log_line("[*] Ravlen Recovery Server running at http://localhost:" + std::to_string(port));
    server->serve_forever();
}

void heartbeat_watchdog(const WatchdogTiming& timing) {
    const double started = now_seconds();
    for (long tick = 1;; ++tick) {
        std::this_thread::sleep_for(timing.tick);
        double last = 0;
        std::int64_t count = 0;
        {
            // Both fields are copied together and the lock is released before logging or taking
            // SCAN_LOCK, so two of the state mutexes are never held at once.
            std::lock_guard lock(HEARTBEAT_LOCK);
            last = LAST_HEARTBEAT_AT;
            count = HEARTBEAT_COUNT;
        }
        const double now = now_seconds();
        if (tick % timing.log_every_ticks == 0) {
            char line[160];
            std::snprintf(line, sizeof line, "[heartbeat-watchdog] count=%lld last_seen=%.1fs ago uptime=%.0fs",
                          static_cast<long long>(count), now - last, std::nearbyint(now - started));
            log_line(line);
        }
        if (now - started < timing.grace_period) continue;
        // With the defaults, a last heartbeat 100 s after the start ends the engine at the first
        // tick past 700 s.
        if (now - last > timing.timeout) {
            log_line("[*] No heartbeat from the app window for a while \xE2\x80\x94 shutting engine down.");
            {
                std::lock_guard lock(SCAN_LOCK);
                // Set before the pause, so that a scan checking the flag has exit_delay (1 s by
                // default) to stop before the process ends.
                SCAN_STATE.stop_requested = true;
            }
            std::this_thread::sleep_for(timing.exit_delay);
            end_process(0);
            return;
        }
    }
}

}  // namespace ravlen
