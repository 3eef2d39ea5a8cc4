// A one-shot HTTP/1.1 client over a POSIX socket with send and receive time-outs (which on
// Linux also bound the connect). It asks the server to close the connection after the answer,
// so the body is everything up to the end of the stream, cut to Content-Length when given.

#include "server/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace ravlen::http {
namespace {

// Counts status line, headers and body together, since client_request checks it against the raw
// bytes received.
constexpr std::size_t MAX_ANSWER = 16 * 1024 * 1024;

// Owns one descriptor, so each early return in client_request closes the socket. Copying is
// deleted because two owners would close the same number twice, and by then it might belong to
// another file. A negative value, from a failed socket call, is left alone.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Loops because send may take only part of the data; `done` marks where the next call resumes. An
// interrupted call is retried, while a time-out or another error gives false.
bool send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<ClientResponse> parse_answer(const std::string& raw) {
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    const auto space = raw.find(' ');
    // Three characters must fit between the space and the blank line: in "HTTP/1.1 200" the space
    // is at 8 and the head ends at 12, which just passes.
    if (space == std::string::npos || space + 4 > head_end) return std::nullopt;
    ClientResponse out;
    out.status = std::atoi(raw.c_str() + space + 1);
    if (out.status < 100 || out.status > 999) return std::nullopt;
    out.body = raw.substr(head_end + 4);
    // Content-Length, when present, says where the body ends.
    std::size_t pos = raw.find("\r\n");
    // `pos` sits on the line break before a header, so the status line is skipped. The last
    // header's `next` equals head_end, which ends the loop.
    while (pos != std::string::npos && pos < head_end) {
        const std::size_t next = raw.find("\r\n", pos + 2);
        const std::string line = raw.substr(pos + 2, next - pos - 2);
        if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
            const unsigned long long length = std::strtoull(line.c_str() + 15, nullptr, 10);
            if (length > out.body.size()) return std::nullopt;  // cut short
            out.body.resize(static_cast<std::size_t>(length));
        }
        pos = next;
    }
    return out;
}

}  // namespace

std::optional<ClientResponse> client_request(const std::string& host, std::uint16_t port, const std::string& method,
                                             const std::string& target, const Headers& headers,
                                             const std::string& body, double timeout_seconds) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Takes only a dotted IPv4 address; a host name is not looked up and gives nothing.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout_seconds);
    // The fraction becomes microseconds: 2.5 seconds gives tv_sec 2 and tv_usec 500000.
    tv.tv_usec = static_cast<suseconds_t>((timeout_seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;

    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // A POST with an empty body still declares a length of 0.
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (!send_all(fd.get(), request)) return std::nullopt;

    std::string raw;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;  // time-out or reset
        // The server's close marks the end of the answer. If it keeps the connection open instead,
        // recv times out and even a complete answer is dropped.
        if (n == 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
        if (raw.size() > MAX_ANSWER) return std::nullopt;
    }
    return parse_answer(raw);
}

}  // namespace ravlen::http
