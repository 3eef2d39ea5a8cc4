#pragma once
// Helpers for the scan and recovery tests: a private home and app folder per test, an engine,
// JSON requests, and a scan event stream read over HTTP.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/found_file.h"
#include "server/testing/server_test_util.h"
#include "support/test_system.h"

namespace ravlen::testing {

// A test's own world: HOME and the engine's app folder point into a temporary folder, the scan
// state is fresh, the scan clocks are quick, and an engine serves every route.
class ScanWorld {
public:
    ScanWorld();
    ~ScanWorld();
    std::uint16_t port() const { return engine_->port(); }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& app() const { return app_; }

    // A JSON request; the parsed answer body ("null" when there was no body).
    struct JsonAnswer {
        int status = 0;
        Json body;
        Answer raw;
    };
    JsonAnswer post(const std::string& path, const Json& body) const;
    JsonAnswer get(const std::string& target) const;

    // Starts a scan and returns every event up to and including "scan_complete".
    std::vector<Json> scan(const std::string& target_path, const std::string& mode,
                           const std::string& name = "Test Drive", double timeout = 60.0) const;
    // Waits until the job has finished its last step.
    void wait_idle(double timeout = 30.0) const;

private:
    TempDir root_;
    std::filesystem::path home_;
    std::filesystem::path app_;
    std::optional<std::string> old_home_;
    std::unique_ptr<TestEngine> engine_;
};

// A scan-stream client over HTTP, registered when constructed.
class ScanStream {
public:
    explicit ScanStream(std::uint16_t port);
    // The next event, or nothing within the time-out.
    std::optional<Json> next(double timeout = 10.0);
    // Events up to and including the first "scan_complete" (or what came before the time-out).
    std::vector<Json> until_complete(double timeout = 60.0);

private:
    std::unique_ptr<Connection> connection_;
};

// Events of one type.
std::vector<Json> of_type(const std::vector<Json>& events, const std::string& type);

}  // namespace ravlen::testing
