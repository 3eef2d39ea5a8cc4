// The one-shot HTTP/1.1 client over Boost.Beast: connect, send and receive run as asynchronous
// steps of one stream whose deadline covers them all, so a silent, absent or slowly trickling
// server costs at most the time-out, however it spreads its bytes. The answer is read to its end
// (the server is asked to close the connection after it) and parsed by Beast; any failure gives
// nothing.
#include "server/http/http_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace ravlen::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::uint64_t MAX_ANSWER = 16 * 1024 * 1024;

}  // namespace

std::optional<ClientResponse> client_request(const std::string& host, std::uint16_t port, const std::string& method,
                                             const std::string& target, const Headers& headers,
                                             const std::string& body, double timeout_seconds) {
    boost::system::error_code ec;
    const auto address = net::ip::make_address_v4(host, ec);
    if (ec) return std::nullopt;

    bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(method), target, 11);
    request.set(bhttp::field::host, host + ":" + std::to_string(port));
    request.set(bhttp::field::connection, "close");
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = body;
    if (!body.empty() || method == "POST") request.prepare_payload();

    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::milliseconds(static_cast<std::int64_t>(timeout_seconds * 1000.0)));
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(MAX_ANSWER);
    bool answered = false;

    stream.async_connect(tcp::endpoint(address, port), [&](boost::system::error_code connect_error) {
        if (connect_error) return;
        bhttp::async_write(stream, request, [&](boost::system::error_code write_error, std::size_t) {
            if (write_error) return;
            bhttp::async_read(stream, buffer, parser, [&](boost::system::error_code read_error, std::size_t) {
                answered = !read_error;
            });
        });
    });
    ioc.run();
    stream.socket().close(ec);
    if (!answered) return std::nullopt;
    ClientResponse out;
    out.status = static_cast<int>(parser.get().result_int());
    out.body = std::move(parser.get().body());
    return out;
}

}  // namespace ravlen::http
