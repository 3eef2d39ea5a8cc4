#pragma once
// An engine served in-process on a port of its own, and a raw HTTP client that can say things a
// browser would not (bad requests, foreign Host headers, half-read streams).

#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
#include "server/http/http_server.h"
#include "server/http/route_table.h"
#include "support/test_system.h"

namespace ravlen::testing {

// A front-end folder with a few files, removed at the end.
class TempFrontend {
public:
    TempFrontend();
    ~TempFrontend();
    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& root() const { return root_; }  // dir()'s parent

private:
    std::filesystem::path root_;
    std::filesystem::path dir_;
};

class TestEngine {
public:
    // `routes` defaults to every route of the engine.
    explicit TestEngine(std::shared_ptr<const RouteTable> routes = nullptr);
    ~TestEngine();
    std::uint16_t port() const { return server_->port(); }
    const TempFrontend& frontend() const { return frontend_; }

private:
    TempFrontend frontend_;
    std::unique_ptr<http::Server> server_;
    std::thread serving_;
};

struct Answer {
    int status = 0;
    http::Headers headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
};

class Connection {
public:
    explicit Connection(std::uint16_t port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(const std::string& raw);
    // One answer read by its Content-Length; nothing when the server closed without one.
    std::optional<Answer> answer(double timeout = 5.0);
    // Reads until `marker` has arrived (everything read so far is returned), or the time-out.
    std::string read_until(const std::string& marker, double timeout = 5.0);
    // True when the server closes the connection within the time-out.
    bool closed_by_server(double timeout = 5.0);
    void close();

private:
    bool fill(double timeout);
    UniqueFd fd_;
    std::string buffer_;
};

// "GET /x HTTP/1.1" with Host 127.0.0.1:<port>, "Authorization: Bearer <the engine's token>", the
// extra headers and a Content-Length for a body. Headers of the caller replace those two of the
// same name; {"Authorization", ""} sends none (a request without the token).
std::string request_text(const std::string& method, const std::string& target, std::uint16_t port,
                         const http::Headers& headers = {}, const std::optional<std::string>& body = std::nullopt);

// "Authorization: Bearer <the engine's token>\r\n", for requests written by hand.
std::string token_line();

// One request on a fresh connection.
std::optional<Answer> fetch(std::uint16_t port, const std::string& method, const std::string& target,
                            const http::Headers& headers = {}, const std::optional<std::string>& body = std::nullopt);

}  // namespace ravlen::testing

namespace ravlen::testing {

// Every test program that uses these helpers ends no process: end_process() records here.
struct ExitRecord {
    int calls = 0;
    int status = -1;
    double at = 0;  // wall-clock seconds of the last call
};
// Installs the recording exit function on first use; returns a snapshot.
ExitRecord exits();
void install_exit_recorder();

}  // namespace ravlen::testing
