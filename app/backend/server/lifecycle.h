#pragma once
// The engine's life: where its files are, binding the port (or taking it over from, or
// attaching to, another instance), the heartbeat watchdog, log lines and ending the process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/http_server.h"
#include "server/routes.h"

namespace ravlen {

constexpr std::uint16_t ENGINE_PORT = 8080;
constexpr const char* BIND_ADDRESS = "127.0.0.1";
constexpr double HEARTBEAT_TIMEOUT = 600.0;       // seconds without a heartbeat before the engine ends
constexpr double HEARTBEAT_GRACE_PERIOD = 75.0;   // seconds after the watchdog starts without judging

// ---- paths -----------------------------------------------------------------------------------
// The running program's executable (platform file); empty when the system does not say.
std::filesystem::path executable_path();
// The directory that holds it (the working directory when the executable is unknown).
std::filesystem::path executable_dir();
// Resource base: the program's own directory. APP_DIR is its "app" (a build links it to the
// source tree's app/), holding the page ("frontend") and the sample image.
std::filesystem::path app_dir();
std::filesystem::path frontend_dir();    // APP_DIR/frontend
std::filesystem::path frontend_index();  // APP_DIR/frontend/index.html
std::filesystem::path base_dir();        // the engine's base directory, APP_DIR
std::filesystem::path scratch_dir();     // where the sample image lives, APP_DIR
// Points APP_DIR elsewhere (tests).
void set_app_dir(const std::filesystem::path& dir);

// ---- platform --------------------------------------------------------------------------------
// Whether this process runs with administrator rights (Windows); false elsewhere.
bool is_running_elevated();
// Makes the console take UTF-8 log lines where it would not by itself (Windows code pages).
void prepare_console();

// ---- log lines and process end ---------------------------------------------------------------
// One line on standard output, flushed at once.
void log_line(std::string_view line);
// Tests capture log lines here instead (empty function: standard output again).
void set_log_sink(std::function<void(std::string_view)> sink);
// Ends the process at once with `status`, without tearing down other threads. Tests replace
// the exit function so that the paths that end the process can be observed.
void end_process(int status);
void set_exit_function(std::function<void(int)> exit_function);

// ---- serving ---------------------------------------------------------------------------------
// A server on address:port (address reuse off) whose handler serves `routes` (default: every
// route of the engine) and the page from `frontend` (default: frontend_dir()). Nothing when the
// port cannot be bound. Port 0 picks a free port (tests).
std::unique_ptr<http::Server> bind_engine(const std::string& address, std::uint16_t port,
                                          std::shared_ptr<const RouteTable> routes = nullptr,
                                          std::filesystem::path frontend = {});

// Asks the instance on `port` to hand over, when it is not elevated and this process is; then
// re-binds for up to 15 s. Nothing means "attach".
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
