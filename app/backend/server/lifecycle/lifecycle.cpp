/*
 * Gets one engine onto its port and ends it when its window falls silent. start_server tries a
 * plain bind, then a takeover of the occupant, and without a server from either it logs where the
 * page is and returns. Once bound, it saves the token, stamps the heartbeat time, starts the
 * watchdog thread, puts back an unfinished probe and then serves. The heartbeat time and count are
 * shared with the watchdog under HEARTBEAT_LOCK.
 */
#include "server/lifecycle/lifecycle.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "core/log.h"
#include "platform/program.h"
#include "block_probe/block_probe.h"
#include "server/http/request_handler.h"
#include "server/jobs/state.h"
#include "server/lifecycle/access_token.h"
#include "server/routes/engine_routes.h"

namespace ravlen {
namespace {

// Seconds for a single request, not for the whole takeover, which can make two status probes and
// one shutdown request.
constexpr double TAKEOVER_PROBE_TIMEOUT = 3.0;
constexpr auto TAKEOVER_RETRY = std::chrono::milliseconds(500);
// Tested before the sleep, so the last bind attempt can come about half a second late; at most
// about 30 attempts fit.
constexpr auto TAKEOVER_DEADLINE = std::chrono::seconds(15);

}  // namespace

std::unique_ptr<http::Server> bind_engine(const std::string& address, std::uint16_t port,
                                          std::shared_ptr<const RouteTable> routes, std::filesystem::path frontend,
                                          std::string token) {
    auto handler = std::make_shared<RavlenRequestHandler>(routes ? std::move(routes) : engine_routes(),
                                                          frontend.empty() ? frontend_dir() : std::move(frontend), port,
                                                          token.empty() ? engine_token() : std::move(token));
    // Both callbacks hold the shared pointer, which keeps the handler alive after this function
    // returns.
    auto server = http::bind_server(
        address, port, [handler](const http::Request& request, http::Exchange& exchange) { handler->handle(request, exchange); },
        [handler](const http::Request& head) { return handler->screen(head); });
    // With port 0 the handler was built with 0, and the real number exists only after the bind.
    if (server) handler->set_port(server->port());  // before anything is served
    return server;
}

std::unique_ptr<http::Server> try_port_takeover(const std::string& address, std::uint16_t port) {
    // The engine that holds the port wrote its token to the user's token file; one started with
    // the same RAVLEN_TOKEN as this process takes this process's own.
    std::vector<std::string> tokens;
    if (auto stored = read_token_file(token_file_path())) tokens.push_back(std::move(*stored));
    // Skipped when the stored token is the same, which would only repeat a refused request.
    if (tokens.empty() || tokens.front() != engine_token()) tokens.push_back(engine_token());
    http::Header authorization;
    std::optional<http::ClientResponse> status;
    for (const std::string& token : tokens) {
        authorization = {"Authorization", "Bearer " + token};
        status = http::client_request("127.0.0.1", port, "GET", "/api/admin-status", {authorization}, "",
                                      TAKEOVER_PROBE_TIMEOUT);
        // Another token can help only against a 401. After the loop, authorization holds the last
        // token tried, and the shutdown request reuses it.
        if (!status || status->status != 401) break;
    }
    // Also catches the case where the last token was refused, as status is then still 401.
    if (!status || status->status >= 400) return nullptr;
    Json answer;
    try {
        answer = parse_json_text(status->body);
    } catch (const Json::parse_error&) {
        return nullptr;
    }
    if (!answer.is_object() || answer.value("status", Json()) != "success") return nullptr;
    const Json elevated = answer.value("is_elevated", Json(false));
    // A missing or null member counts as not elevated; any other non-boolean, such as 1 or "no",
    // counts as elevated and leaves the occupant alone.
    if (elevated.is_boolean() ? elevated.get<bool>() : !elevated.is_null()) return nullptr;
    if (!is_running_elevated()) return nullptr;

    const auto handover = http::client_request("127.0.0.1", port, "POST", "/api/shutdown",
                                               {{"Content-Type", "application/json"}, authorization},
                                               json_text(Json{{"reason", "takeover"}}), TAKEOVER_PROBE_TIMEOUT);
    // An occupant busy with a scan or drive test answers 409, and this process then attaches
    // instead.
    if (!handover || handover->status >= 400) return nullptr;

    const auto deadline = std::chrono::steady_clock::now() + TAKEOVER_DEADLINE;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(TAKEOVER_RETRY);
        // The occupant answers before it exits, so the first attempts may still find the port
        // taken.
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
        // The link needs the serving instance's token, which this process's own may not match.
        if (const auto stored = read_token_file(token_file_path())) log_line("[*] Its page: " + page_link(port, *stored));
        return;
    }
    mark_serving();
    try {
        // Written only after the bind, so an instance that merely attaches does not overwrite the
        // serving one's token.
        write_token_file(token_file_path(), engine_token());
    } catch (const std::exception& e) {
        log_line(std::string("[!] The access token could not be saved for other programs: ") + e.what());
    }
    {
        std::lock_guard lock(HEARTBEAT_LOCK);
        // Set before the watchdog starts, so that silence is measured from now and not from an
        // older value.
        LAST_HEARTBEAT_AT = now_seconds();
    }
    std::thread([] { heartbeat_watchdog(); }).detach();
    // Blocks of a device probe cut short by a crash or a pulled plug go back before anything else.
    if (const auto notice = restore_unfinished_probe()) {
        log_line("[*] " + *notice);
        std::lock_guard lock(DRIVE_TEST_LOCK);
        // Kept in the state as well, where /api/drivetest-status picks it up for the page.
        DRIVE_TEST_STATE.restore_notice = *notice;
    }
    log_line("[*] Ravlen Recovery Server running at " + page_link(port, engine_token()));
    server->serve_forever();
}

void heartbeat_watchdog(const WatchdogTiming& timing) {
    const double started = now_seconds();
    for (long tick = 1;; ++tick) {
        std::this_thread::sleep_for(timing.tick);
        double last = 0;
        std::int64_t count = 0;
        {
            // Copies both values together and frees the lock before logging or sleeping.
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
        // Placed after the status line, which is therefore printed during the grace period too.
        if (now - started < timing.grace_period) continue;
        // Strictly greater: with the default 600 s and a last heartbeat at 100, a tick at 700
        // passes and one at 702 ends the engine.
        if (now - last > timing.timeout) {
            log_line("[*] No heartbeat from the app window for a while \xE2\x80\x94 shutting engine down.");
            {
                std::lock_guard lock(SCAN_LOCK);
                // Set before the exit delay, which gives a running scan time to notice it.
                SCAN_STATE.stop_requested = true;
            }
            std::this_thread::sleep_for(timing.exit_delay);
            end_process(0);
            return;
        }
    }
}

}  // namespace ravlen
