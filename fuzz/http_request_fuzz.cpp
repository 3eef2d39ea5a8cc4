// Arbitrary bytes as what a client sends on one connection to the engine's HTTP server: request
// lines, headers, plain and chunked bodies, pipelined requests. They go through the real socket
// layer, parser and request handler (origin and Host checks, query and body decoding, dispatch,
// the page's files) to the engine's read-only and state routes, with the access token fixed to
// "fuzz-token" so that inputs which carry it reach the routes; each input ends when the server
// has closed the connection, so whatever a request did has finished before the next input.
//
// Routes that act on the machine (start a scan or a drive test, write recovered files, generate
// the sample image, end or hand over the engine) and the event streams (which run until the
// client leaves) are not in the table. A route of its own echoes what the handler decoded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/program.h"
#include "platform/unique_fd.h"
#include "server/http/route_table.h"
#include "server/lifecycle/lifecycle.h"
#include "server/routes/engine_routes.h"

namespace {
namespace fs = std::filesystem;
using namespace ravlen;

constexpr const char* SAFE_ROUTES[][2] = {
    {"GET", "/api/ping"},          {"GET", "/api/results"},           {"GET", "/api/preview"},
    {"GET", "/api/audio-stream"},  {"GET", "/api/preview-stream"},    {"GET", "/api/export-session"},
    {"GET", "/api/ignore-list"},   {"POST", "/api/ignore-list"},      {"POST", "/api/load-session"},
    {"POST", "/api/pause-scan"},   {"POST", "/api/stop-scan"},        {"GET", "/api/drivetest-status"},
    {"POST", "/api/drivetest/pause"}, {"POST", "/api/drivetest/stop"}, {"POST", "/api/heartbeat"},
};

std::shared_ptr<const RouteTable> fuzz_routes() {
    RouteTable all;
    register_all_routes(all);
    auto table = std::make_shared<RouteTable>();
    for (const auto& [method, path] : SAFE_ROUTES) {
        if (const RouteHandler* handler = all.find(method, path)) table->add(method, path, *handler);
    }
    const RouteHandler echo = [](ApiRequest& request) {
        Json query = Json::object();
        for (const auto& [key, value] : request.query) query[key] = value;
        return json_reply(Json{{"path", request.path}, {"query", query}, {"body", request.body}});
    };
    table->add("GET", "/api/echo", echo);
    table->add("POST", "/api/echo", echo);
    return table;
}

// A private home, app folder and page for the engine, and the engine serving on a free port.
struct Engine {
    fs::path root;
    std::unique_ptr<http::Server> server;
    std::uint16_t port = 0;

    Engine() {
        std::string templ = (fs::temp_directory_path() / "ravlen_http_fuzz_XXXXXX").string();
        root = ::mkdtemp(templ.data());
        fs::create_directories(root / "home");
        fs::create_directories(root / "frontend" / "sub");
        std::ofstream(root / "frontend" / "index.html") << "<!DOCTYPE html><title>page</title>";
        std::ofstream(root / "frontend" / "sub" / "app.js") << "let a = 1;";
        std::ofstream(root / "secret.txt") << "outside the page";
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("RAVLEN_TOKEN", "fuzz-token", 1);  // before the engine's token is first made
        set_app_dir(root / "app");
        server = bind_engine("127.0.0.1", 0, fuzz_routes(), root / "frontend");
        if (!server) {
            std::fprintf(stderr, "http fuzz: cannot bind\n");
            std::abort();
        }
        port = server->port();
        std::thread([s = server.get()] { s->serve_forever(); }).detach();
    }
};

Engine& engine() {
    static Engine* e = new Engine;  // serves until the process ends
    return *e;
}

UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (fd && !connected && errno == EINTR) {
        // An interrupted connect goes on by itself; it is done when the socket is writable.
        pollfd p{fd.get(), POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
        }
        connected = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (!connected) {
        std::fprintf(stderr, "http fuzz: cannot connect\n");
        std::abort();
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const UniqueFd fd = connect_to(engine().port);
    // The request bytes, then the end of the client's side: a server waiting for more sees the
    // end of the stream. A server that stops reading early ends the write with an error.
    // libFuzzer's time-out timer interrupts system calls now and then (EINTR): they are retried.
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(fd.get(), data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);
    // Every answer is read until the server closes; a connection still open after 20 s is a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            std::fprintf(stderr, "http fuzz: the server neither answered nor closed within 20 s\n");
            std::abort();
        }
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    return 0;
}
