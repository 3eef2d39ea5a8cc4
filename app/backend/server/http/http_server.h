#pragma once
// The engine's HTTP/1.1 layer: a threaded server on one loopback port, one thread per
// connection up to a bound, persistent connections with an idle time-out, and streamed answers. Everything
// about the wire protocol stays behind this interface (its implementation files, server and
// client, are the only places that include Boost.Beast); request handling above it deals in
// plain structs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravlen::http {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct Request {
    std::string method;  // "GET", "POST", "OPTIONS" (the layer answers any other method with 501)
    std::string target;  // as sent: path and query
    Headers headers;     // names as sent, in order
    std::string body;
    std::string client;  // "127.0.0.1:54321"

    // The first header of that name (case-insensitive), or nothing.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    int status = 200;
    Headers headers;  // written as given; the layer adds none of its own
    std::string body;
};

// One request on one connection, handed to the handler. The handler either sends one response,
// or starts a stream and writes to it until the client leaves (the connection then closes).
class Exchange {
public:
    virtual ~Exchange() = default;
    virtual void send(const Response& response) = 0;
    // Writes the status line and headers of an answer whose body runs until the connection ends.
    virtual bool start_stream(int status, const Headers& headers) = 0;
    // False once the client has gone; nothing more can be written then.
    virtual bool write_stream(std::string_view bytes) = 0;
    // Callable from any other thread while the exchange lives: ends the connection, so a write
    // that waits on a client who stopped reading fails at once.
    virtual void abort() = 0;
};

// Called on the connection's thread. An exception leaves the request unanswered: the connection
// is closed and one diagnostic line with the client's address goes to standard error.
using Handler = std::function<void(const Request&, Exchange&)>;

// The server's answer to a request whose headers have arrived and whose body has not: either a
// refusal (sent as it is, then the connection closes without a byte of the body being read), or
// the most body bytes the request may carry. A declared Content-Length over the limit, or a
// chunked body that grows past it, is answered 413 by the server itself.
struct Admission {
    std::optional<Response> refusal;
    std::uint64_t body_limit = 0;
};
// Called on the connection's thread with the request as it stands before its body (empty).
using Screen = std::function<Admission(const Request& head)>;

struct ServerLimits {
    // Connections served at once; one more is answered 503 and closed.
    std::size_t max_connections = 64;
    // A connection on which no byte arrives for this long (between requests or within one) closes.
    std::chrono::milliseconds idle_timeout{60000};
};

class Server {
public:
    virtual ~Server() = default;
    // The bound port (useful when bound to port 0).
    virtual std::uint16_t port() const = 0;
    // Accepts connections on the calling thread until close() is called.
    virtual void serve_forever() = 0;
    // Stops accepting and releases the port; open connections run on until their clients leave.
    virtual void close() = 0;
};

// Binds address:port with address reuse off, so binding fails while any other socket holds the
// port. Nothing on failure. Without a screen every body up to 1 MiB is read.
std::unique_ptr<Server> bind_server(const std::string& address, std::uint16_t port, Handler handler,
                                    Screen screen = nullptr, ServerLimits limits = {});

struct ClientResponse {
    int status = 0;
    std::string body;
};

// A one-shot client request (connection closed after it). `timeout_seconds` bounds the whole
// exchange, connecting, sending and receiving together. Nothing on any failure: no connection,
// time-out, a garbled answer.
std::optional<ClientResponse> client_request(const std::string& host, std::uint16_t port,
                                             const std::string& method, const std::string& target,
                                             const Headers& headers, const std::string& body,
                                             double timeout_seconds);

}  // namespace ravlen::http
