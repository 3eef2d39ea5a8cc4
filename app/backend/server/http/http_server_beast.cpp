// The HTTP layer on Boost.Beast, synchronous, one thread per connection. This file and the
// client (http_client.cpp) are the only ones that include Beast (it takes a while to compile);
// everything else sees http_server.h. The socket calls that differ by system are in http_socket_<system>.

#include "server/http/http_server.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "server/http/http_socket.h"

namespace ravlen::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Request headers of any sensible size.
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
// The body limit when the server has no screen.
constexpr std::uint64_t DEFAULT_BODY_LIMIT = 1024 * 1024;
// After a refusal the server reads and drops what the client still sends, for this long and up
// to this much, before it closes: closing with unread bytes resets the connection, and a reset can
// destroy the answer before the client has read it.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 16 * 1024 * 1024;

std::string endpoint_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    const auto addr = ep.address();
    const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    return host + ":" + std::to_string(ep.port());
}

// A stream looks at the socket before writing: a write to a client that has already gone
// succeeds once (the system takes the bytes, the reset comes later).
bool peer_still_there(tcp::socket& socket) {
    return detail::peer_still_there(static_cast<detail::SocketHandle>(socket.native_handle()));
}

class BeastExchange final : public Exchange {
public:
    explicit BeastExchange(tcp::socket& socket) : socket_(socket) {}

    void send(const Response& response) override {
        bhttp::response<bhttp::string_body> res;
        res.version(11);
        res.result(static_cast<unsigned>(response.status));
        bool has_length = false;
        for (const auto& [name, value] : response.headers) {
            res.insert(name, value);
            if (beast::iequals(name, "Content-Length")) has_length = true;
        }
        // A persistent connection cannot carry a body of unknown length.
        if (!has_length) res.set(bhttp::field::content_length, std::to_string(response.body.size()));
        res.body() = response.body;
        boost::system::error_code ec;
        bhttp::write(socket_, res, ec);
        answered_ = true;
        if (ec) broken_ = true;
    }

    bool start_stream(int status, const Headers& headers) override {
        bhttp::response<bhttp::empty_body> res;
        res.version(11);
        res.result(static_cast<unsigned>(status));
        for (const auto& [name, value] : headers) res.insert(name, value);
        bhttp::response_serializer<bhttp::empty_body> sr(res);
        boost::system::error_code ec;
        bhttp::write_header(socket_, sr, ec);
        answered_ = streaming_ = true;
        if (ec) broken_ = true;
        return !broken_;
    }

    bool write_stream(std::string_view bytes) override {
        if (broken_ || !peer_still_there(socket_)) {
            broken_ = true;
            return false;
        }
        boost::system::error_code ec;
        net::write(socket_, net::buffer(bytes.data(), bytes.size()), ec);
        if (ec) broken_ = true;
        return !broken_;
    }

    void abort() override {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }

    bool answered() const { return answered_; }
    // The connection cannot carry another request.
    bool finished() const { return broken_ || streaming_; }

private:
    tcp::socket& socket_;
    bool answered_ = false;
    bool streaming_ = false;
    bool broken_ = false;
};

// The server's own answers (bad requests, refusals before the body) close the connection.
void send_closing(tcp::socket& socket, Response response) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), 11};
    for (const auto& [name, value] : response.headers) res.insert(name, value);
    res.set(bhttp::field::connection, "close");
    res.body() = std::move(response.body);
    res.prepare_payload();
    boost::system::error_code ec;
    bhttp::write(socket, res, ec);
}

void send_error(tcp::socket& socket, bhttp::status status) {
    Response response;
    response.status = static_cast<int>(status);
    response.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    response.body = R"({"status": "error", "message": ")" + std::string(bhttp::obsolete_reason(status)) + "\"}";
    send_closing(socket, std::move(response));
}

// Reads through a socket, giving up when no byte arrives for `idle`: a client that connects and
// says nothing, or stops half-way, holds its thread no longer than that.
class PatientReader {
public:
    PatientReader(tcp::socket& socket, std::chrono::milliseconds idle) : socket_(socket), idle_(idle) {}

    using executor_type = tcp::socket::executor_type;
    executor_type get_executor() { return socket_.get_executor(); }

    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (!detail::wait_readable(static_cast<detail::SocketHandle>(socket_.native_handle()), idle_)) {
            ec = net::error::timed_out;
            return 0;
        }
        return socket_.read_some(buffers, ec);
    }
    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    tcp::socket& socket_;
    std::chrono::milliseconds idle_;
};

// Stops sending, then drops what still comes for a while (see LINGER_TIME).
void linger(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    const auto deadline = std::chrono::steady_clock::now() + LINGER_TIME;
    std::size_t dropped = 0;
    char sink[16384];
    while (dropped < LINGER_BYTES) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !detail::wait_readable(static_cast<detail::SocketHandle>(socket.native_handle()), left)) break;
        const std::size_t n = socket.read_some(net::buffer(sink), ec);
        if (ec || n == 0) break;
        dropped += n;
    }
}

Headers headers_of(const bhttp::request<bhttp::string_body>& req) {
    Headers out;
    for (const auto& field : req) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return out;
}

// A connection's socket together with the I/O context it belongs to, which must outlive it (the
// server may be gone while its connections run on). Members go in reverse order: socket first.
struct Connection {
    std::shared_ptr<net::io_context> ioc;
    tcp::socket socket;
};

struct ServeContext {
    Handler handler;
    Screen screen;
    ServerLimits limits;
    std::atomic<std::size_t> connections{0};
};

void serve_connection(tcp::socket& socket, const ServeContext& context) {
    const std::string client = endpoint_text(socket);
    PatientReader reader(socket, context.limits.idle_timeout);
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(HEADER_LIMIT);
        // Any Content-Length passes the header read; the screen's limit applies before the body.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::system::error_code ec;
        bhttp::read_header(reader, buffer, parser, ec);
        if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
            ec == net::error::timed_out) {
            break;
        }
        if (ec) {
            send_error(socket, bhttp::status::bad_request);
            break;
        }
        const auto method = parser.get().method_string();
        if (method != "GET" && method != "POST" && method != "OPTIONS") {
            send_error(socket, bhttp::status::not_implemented);
            break;
        }
        Request request;
        request.method = std::string(method);
        request.target = std::string(parser.get().target());
        request.headers = headers_of(parser.get());
        request.client = client;

        Admission admission{std::nullopt, DEFAULT_BODY_LIMIT};
        if (context.screen) admission = context.screen(request);
        if (admission.refusal) {
            send_closing(socket, std::move(*admission.refusal));
            linger(socket);
            break;
        }
        const auto declared = parser.content_length();
        if (declared && *declared > admission.body_limit) {
            send_error(socket, bhttp::status::payload_too_large);
            linger(socket);
            break;
        }
        parser.body_limit(admission.body_limit);
        if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue") && !parser.is_done()) {
            static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            net::write(socket, net::buffer(CONTINUE.data(), CONTINUE.size()), ec);
            if (ec) break;
        }
        bhttp::read(reader, buffer, parser, ec);
        if (ec == bhttp::error::body_limit) {
            send_error(socket, bhttp::status::payload_too_large);
            linger(socket);
            break;
        }
        if (ec) {
            if (ec != bhttp::error::end_of_stream && ec != net::error::eof && ec != net::error::timed_out) {
                send_error(socket, bhttp::status::bad_request);
            }
            break;
        }
        auto message = parser.release();
        request.body = std::move(message.body());
        const bool keep_alive = message.keep_alive();

        BeastExchange exchange(socket);
        try {
            context.handler(request, exchange);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Exception while handling a request from %s: %s\n", client.c_str(), e.what());
            std::fflush(stderr);
            break;
        } catch (...) {
            std::fprintf(stderr, "Exception while handling a request from %s: unknown error\n", client.c_str());
            std::fflush(stderr);
            break;
        }
        if (!exchange.answered() || exchange.finished() || !keep_alive) break;
    }
}

// One connection's thread: serves it, whatever goes wrong while reading (a body too large for the
// memory left) ends only this connection, and the count of open connections goes down at the end.
void run_connection(tcp::socket& socket, const std::shared_ptr<ServeContext>& context) {
    try {
        serve_connection(socket, *context);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error while reading a request: %s\n", e.what());
        std::fflush(stderr);
    } catch (...) {
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    context->connections.fetch_sub(1);
}

class BeastServer final : public Server {
public:
    BeastServer(std::shared_ptr<net::io_context> ioc, std::unique_ptr<tcp::acceptor> acceptor,
                std::shared_ptr<ServeContext> context)
        : ioc_(std::move(ioc)), acceptor_(std::move(acceptor)), context_(std::move(context)),
          port_(acceptor_->local_endpoint().port()),
          listener_(static_cast<detail::SocketHandle>(acceptor_->native_handle())) {}

    ~BeastServer() override { close(); }

    std::uint16_t port() const override { return port_; }

    void serve_forever() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            serving_ = true;
        }
        for (;;) {
            tcp::socket socket(*ioc_);
            boost::system::error_code ec;
            acceptor_->accept(socket, ec);
            {
                std::lock_guard lock(mutex_);
                if (closed_) break;
            }
            if (ec) {
                if (ec == net::error::interrupted || ec == net::error::connection_aborted ||
                    ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
                    if (ec == net::error::no_descriptors) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                break;
            }
            if (context_->connections.fetch_add(1) >= context_->limits.max_connections) {
                context_->connections.fetch_sub(1);
                send_error(socket, bhttp::status::service_unavailable);
                socket.shutdown(tcp::socket::shutdown_both, ec);
                socket.close(ec);
                continue;
            }
            try {
                auto connection = std::make_unique<Connection>(Connection{ioc_, std::move(socket)});
                std::thread([connection = std::move(connection), context = context_] {
                    run_connection(connection->socket, context);
                }).detach();
            } catch (const std::system_error&) {
                // No thread to be had: the connection is dropped, the server goes on.
                context_->connections.fetch_sub(1);
            }
        }
        std::lock_guard lock(mutex_);
        serving_ = false;
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    }

    void close() override {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        if (serving_) {
            detail::wake_accept(listener_, port_);  // that thread then closes the acceptor
        } else {
            boost::system::error_code ignored;
            acceptor_->close(ignored);
        }
    }

private:
    std::shared_ptr<net::io_context> ioc_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::shared_ptr<ServeContext> context_;
    std::uint16_t port_;
    detail::SocketHandle listener_;
    std::mutex mutex_;
    bool closed_ = false;
    bool serving_ = false;
};

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, beast::string_view(name.data(), name.size()))) return std::string_view(value);
    }
    return std::nullopt;
}

std::unique_ptr<Server> bind_server(const std::string& address, std::uint16_t port, Handler handler, Screen screen,
                                    ServerLimits limits) {
    auto ioc = std::make_shared<net::io_context>();
    auto acceptor = std::make_unique<tcp::acceptor>(*ioc);
    boost::system::error_code ec;
    const auto addr = net::ip::make_address(address, ec);
    if (ec) return nullptr;
    const tcp::endpoint endpoint(addr, port);
    // Opened, then given this system's listener options, then bound (the endpoint-taking
    // constructor would set Asio's own choice of address reuse instead).
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return nullptr;
    if (!detail::prepare_listener(static_cast<detail::SocketHandle>(acceptor->native_handle()))) return nullptr;
    acceptor->bind(endpoint, ec);
    if (ec) return nullptr;
    acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return nullptr;
    auto context = std::make_shared<ServeContext>();
    context->handler = std::move(handler);
    context->screen = std::move(screen);
    context->limits = limits;
    return std::make_unique<BeastServer>(std::move(ioc), std::move(acceptor), std::move(context));
}

}  // namespace ravlen::http
