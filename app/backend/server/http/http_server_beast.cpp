// The HTTP layer on Boost.Beast, synchronous, one thread per connection. This file and the
// client (http_client.cpp) are the only ones that include Beast (it takes a while to compile);
// everything else sees http_server.h. The socket calls that differ by system are in http_socket_<system>.

#include "server/http/http_server.h"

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

// Request headers of any sensible size; the body has no limit of its own (Content-Length rules).
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;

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

    bool answered() const { return answered_; }
    // The connection cannot carry another request.
    bool finished() const { return broken_ || streaming_; }

private:
    tcp::socket& socket_;
    bool answered_ = false;
    bool streaming_ = false;
    bool broken_ = false;
};

void send_error_page(tcp::socket& socket, bhttp::status status) {
    bhttp::response<bhttp::string_body> res{status, 11};
    const std::string reason(bhttp::obsolete_reason(status));
    res.set(bhttp::field::connection, "close");
    res.set(bhttp::field::content_type, "text/html;charset=utf-8");
    res.body() = "<!DOCTYPE html>\n<html><head><title>" + reason + "</title></head><body><h1>" +
                 std::to_string(static_cast<unsigned>(status)) + " " + reason + "</h1></body></html>\n";
    res.prepare_payload();
    boost::system::error_code ec;
    bhttp::write(socket, res, ec);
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

void serve_connection(tcp::socket& socket, const std::shared_ptr<const Handler>& handler) {
    const std::string client = endpoint_text(socket);
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(HEADER_LIMIT);
        // Boost 1.74 refuses every body when the limit is "none", hence the largest value.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::system::error_code ec;
        bhttp::read_header(socket, buffer, parser, ec);
        if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset) break;
        if (ec) {
            send_error_page(socket, bhttp::status::bad_request);
            break;
        }
        const auto method = parser.get().method_string();
        if (method != "GET" && method != "POST" && method != "OPTIONS") {
            send_error_page(socket, bhttp::status::not_implemented);
            break;
        }
        if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue") && !parser.is_done()) {
            static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            net::write(socket, net::buffer(CONTINUE.data(), CONTINUE.size()), ec);
            if (ec) break;
        }
        bhttp::read(socket, buffer, parser, ec);
        if (ec) {
            if (ec != bhttp::error::end_of_stream && ec != net::error::eof) {
                send_error_page(socket, bhttp::status::bad_request);
            }
            break;
        }
        auto message = parser.release();
        Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.headers = headers_of(message);
        request.body = std::move(message.body());
        request.client = client;
        const bool keep_alive = message.keep_alive();

        BeastExchange exchange(socket);
        try {
            (*handler)(request, exchange);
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
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

class BeastServer final : public Server {
public:
    BeastServer(std::shared_ptr<net::io_context> ioc, std::unique_ptr<tcp::acceptor> acceptor,
                std::shared_ptr<const Handler> handler)
        : ioc_(std::move(ioc)), acceptor_(std::move(acceptor)), handler_(std::move(handler)),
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
            try {
                auto connection = std::make_unique<Connection>(Connection{ioc_, std::move(socket)});
                std::thread([connection = std::move(connection), handler = handler_] {
                    serve_connection(connection->socket, handler);
                }).detach();
            } catch (const std::system_error&) {
                // No thread to be had: the connection is dropped, the server goes on.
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
    std::shared_ptr<const Handler> handler_;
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

std::unique_ptr<Server> bind_server(const std::string& address, std::uint16_t port, Handler handler) {
    auto ioc = std::make_shared<net::io_context>();
    auto acceptor = std::make_unique<tcp::acceptor>(*ioc);
    boost::system::error_code ec;
    const auto addr = net::ip::make_address(address, ec);
    if (ec) return nullptr;
    const tcp::endpoint endpoint(addr, port);
    // Opened, then reuse switched off, then bound: the endpoint-taking constructor would switch
    // reuse on, and then a second engine could bind while the first still listens.
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return nullptr;
    acceptor->set_option(net::socket_base::reuse_address(false), ec);
    if (ec) return nullptr;
    acceptor->bind(endpoint, ec);
    if (ec) return nullptr;
    acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return nullptr;
    return std::make_unique<BeastServer>(std::move(ioc), std::move(acceptor),
                                         std::make_shared<const Handler>(std::move(handler)));
}

}  // namespace ravlen::http
