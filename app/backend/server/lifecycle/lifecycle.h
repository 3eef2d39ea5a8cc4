#pragma once
// The engine's life: binding the port (or taking it over from, or attaching to, another
// instance), serving, and the heartbeat watchdog that ends an engine whose window has gone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "server/http/http_server.h"
#include "server/http/route_table.h"

namespace ravlen {

constexpr std::uint16_t ENGINE_PORT = 8080;
constexpr const char* BIND_ADDRESS = "127.0.0.1";
constexpr double HEARTBEAT_TIMEOUT = 600.0;       // seconds without a heartbeat before the engine ends
constexpr double HEARTBEAT_GRACE_PERIOD = 75.0;   // seconds after the watchdog starts without judging

// ---- serving ---------------------------------------------------------------------------------
// A server on address:port (address reuse off) whose handler serves `routes` (default: every
// route of the engine) and the page from `frontend` (default: frontend_dir()), to API requests
// that carry `token` (default: engine_token()). Nothing when the port cannot be bound. Port 0
// picks a free port (tests).
std::unique_ptr<http::Server> bind_engine(const std::string& address, std::uint16_t port,
                                          std::shared_ptr<const RouteTable> routes = nullptr,
                                          std::filesystem::path frontend = {}, std::string token = {});

// Asks the instance on `port` to hand over, when it is not elevated and this process is; then
// re-binds for up to 15 s. Nothing means "attach". The requests carry the token in the user's
// token file (which that instance wrote), or this process's own where that one is refused.
std::unique_ptr<http::Server> try_port_takeover(const std::string& address, std::uint16_t port);

// Binds (or takes over) and serves until the process ends; returns at once, having printed the
// attach line, when another instance keeps the port.
void start_server(std::uint16_t port = ENGINE_PORT);

struct WatchdogTiming {
    std::chrono::milliseconds tick{2000};
    int log_every_ticks = 5;
    double grace_period = HEARTBEAT_GRACE_PERIOD;
    double timeout = HEARTBEAT_TIMEOUT;
    std::chrono::milliseconds exit_delay{1000};
};

// Ends the engine when the page has sent no heartbeat for longer than the time-out; prints a
// status line every few ticks. Runs until it ends the process (returns only when the exit
// function does, in tests).
void heartbeat_watchdog(const WatchdogTiming& timing = {});

}  // namespace ravlen
