/*
 * Serves an engine inside the test process on a loopback port and talks to it over plain sockets.
 * TestEngine builds a TempFrontend, binds the server to it and runs it on a thread until
 * destruction; request_text composes a request, and a Connection sends it and reads the reply. The
 * reading methods share buffer_: bytes beyond what one call consumes stay there for the next, so
 * the order of calls on a connection matters. The exit recorder is one state for the whole
 * process, not one per engine.
 */
#include "server/testing/server_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <strings.h>

#include <mutex>

#include "platform/program.h"
#include "server/jobs/state.h"
#include "server/lifecycle/access_token.h"
#include "server/lifecycle/lifecycle.h"

namespace ravlen::testing {
namespace fs = std::filesystem;

TempFrontend::TempFrontend() {
    std::random_device rd;
    // The process id and a random number keep test programs that run at the same time in separate
    // folders.
    root_ = fs::temp_directory_path() / ("ravlen_frontend_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    dir_ = root_ / "frontend";
    write_file(dir_ / "index.html", "<!DOCTYPE html><title>page</title>");
    write_file(dir_ / "styles.css", "body{}");
    write_file(dir_ / "app.js", "let a=1;");
    write_file(dir_ / "logo.svg", "<svg/>");
    write_file(dir_ / "favicon.ico", "ico");
    write_file(dir_ / "icons" / "app-16.png", "png");
    write_file(dir_ / "data.json", "{}");
    write_file(dir_ / "STYLE.CSS", "upper");
    write_file(dir_ / "a%20b.css", "percent");
    write_file(dir_ / "sub" / "x.js", "sub");
    // Lies beside the served folder, not in it; link.txt below is a path inside the folder that
    // resolves to this file.
    write_file(root_ / "secret.txt", "outside");
    fs::create_directories(dir_ / "folder.css");
    fs::create_symlink(root_ / "secret.txt", dir_ / "link.txt");
}

TempFrontend::~TempFrontend() {
    std::error_code ec;
    // The error_code overload reports a failure through ec, so that removal does not throw out of
    // a destructor.
    fs::remove_all(root_, ec);
}

TestEngine::TestEngine(std::shared_ptr<const RouteTable> routes) {
    install_exit_recorder();
    // Port 0 lets the system pick a free port, so several engines can run side by side; port()
    // tells which one it was.
    server_ = bind_engine("127.0.0.1", 0, std::move(routes), frontend_.dir());
    if (!server_) throw std::runtime_error("cannot bind a test engine");
    serving_ = std::thread([s = server_.get()] { s->serve_forever(); });
}

TestEngine::~TestEngine() {
    // Closing comes first: join() waits for serve_forever() to return. The thread holds a bare
    // pointer to the server, so it must end before server_ is destroyed.
    server_->close();
    serving_.join();
}

std::optional<std::string> Answer::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
}

Connection::Connection(std::uint16_t port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
}

Connection::~Connection() { close(); }

void Connection::close() {
    fd_.reset();
}

void Connection::send(const std::string& raw) {
    std::size_t done = 0;
    while (done < raw.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error, thrown below, where
        // SIGPIPE would end the test program. One call may take only part of the data, hence the
        // loop.
        const ssize_t n = ::send(fd_.get(), raw.data() + done, raw.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<std::size_t>(n);
    }
}

// Reads what arrives within the time-out; false at end of stream or time-out.
bool Connection::fill(double timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    // Milliseconds are cut to a whole number, so 0.0004 s polls without waiting. A time-out of -1
    // ms or less would wait forever, which is why callers check the time left first.
    if (::poll(&p, 1, static_cast<int>(timeout * 1000)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<Answer> Connection::answer(double timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    const auto left = [&] { return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count(); };
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (left() <= 0 || !fill(left())) return std::nullopt;
    }
    Answer a;
    const std::string head = buffer_.substr(0, head_end);
    // For "HTTP/1.1 200 OK" the first space is at 8, so atoi starts at 9 and stops after 200.
    a.status = std::atoi(head.c_str() + head.find(' ') + 1);
    std::size_t pos = head.find("\r\n");
    // pos stands on the line break before a header. head ends ahead of the blank line, so the last
    // header has no break after it and runs to the end of head.
    while (pos != std::string::npos) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const std::size_t colon = line.find(':');
        a.headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
        pos = next;
    }
    // Without a Content-Length the body counts as empty, and whatever follows the head stays in
    // buffer_.
    const std::size_t length = std::stoul(a.header("Content-Length").value_or("0"));
    // The 4 is the blank line's "\r\n\r\n": with head_end 60 and length 5, 69 bytes are needed. A
    // time-out here leaves buffer_ whole, so a later call can pick up the same answer.
    while (buffer_.size() < head_end + 4 + length) {
        if (left() <= 0 || !fill(left())) return std::nullopt;
    }
    a.body = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    return a;
}

std::string Connection::read_until(const std::string& marker, double timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        const std::size_t at = buffer_.find(marker);
        if (at != std::string::npos) {
            std::string out = buffer_.substr(0, at + marker.size());
            buffer_.erase(0, at + marker.size());
            return out;
        }
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !fill(left)) {
            // On time-out or end of stream the caller gets the partial text without the marker,
            // and those bytes are gone from the buffer.
            std::string out = std::move(buffer_);
            buffer_.clear();
            return out;
        }
    }
}

bool Connection::closed_by_server(double timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_.get(), POLLIN, 0};
        // The added millisecond keeps a remainder below 1 ms from becoming a zero wait that would
        // spin. A poll that finds nothing goes round again, and the check of the time left ends
        // the loop.
        if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        // Zero is an orderly close; an error such as a reset counts as closed too. Data that
        // arrives before that is kept for answer() and read_until().
        if (n <= 0) return true;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string request_text(const std::string& method, const std::string& target, std::uint16_t port,
                         const http::Headers& headers, const std::optional<std::string>& body) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    bool has_authorization = false;
    for (const auto& [k, v] : headers) {
        has_host = has_host || strcasecmp(k.c_str(), "Host") == 0;
        has_authorization = has_authorization || strcasecmp(k.c_str(), "Authorization") == 0;
    }
    if (!has_host) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!has_authorization) text += token_line();
    for (const auto& [k, v] : headers) {
        // An empty Authorization is dropped here, yet it has already set has_authorization, so the
        // token line is left out as well.
        if (!v.empty() || strcasecmp(k.c_str(), "Authorization") != 0) text += k + ": " + v + "\r\n";
    }
    // An empty body still sends "Content-Length: 0"; only a missing body sends no length.
    if (body) text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    text += "\r\n";
    if (body) text += *body;
    return text;
}

std::string token_line() { return "Authorization: Bearer " + engine_token() + "\r\n"; }

std::optional<Answer> fetch(std::uint16_t port, const std::string& method, const std::string& target,
                            const http::Headers& headers, const std::optional<std::string>& body) {
    // The connection lasts for this one call. A failed connect or send throws, while a missing or
    // late answer gives nullopt.
    Connection c(port);
    c.send(request_text(method, target, port, headers, body));
    return c.answer();
}

}  // namespace ravlen::testing

namespace ravlen::testing {
namespace {
// Guards exit_record, since the exit function and exits() may run on different threads.
std::mutex exit_mutex;
ExitRecord exit_record;
}  // namespace

void install_exit_recorder() {
    // Each TestEngine and each exits() call comes through here, but the function is set once and
    // the record is never reset. Calls add up across tests, so compare two snapshots.
    static std::once_flag once;
    std::call_once(once, [] {
        set_exit_function([](int status) {
            std::lock_guard lock(exit_mutex);
            ++exit_record.calls;
            exit_record.status = status;
            exit_record.at = now_seconds();
        });
    });
}

ExitRecord exits() {
    install_exit_recorder();
    std::lock_guard lock(exit_mutex);
    return exit_record;
}

}  // namespace ravlen::testing
