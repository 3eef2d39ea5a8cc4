#pragma once
// RavlenRequestHandler: every request that reaches the engine. It refuses untrusted callers and
// API requests without the access token, adds the cross-origin headers, decodes the query,
// parses the body, dispatches API paths through the route table and serves the page's files for
// every other GET (the page's link with the token sets the token's cookie).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http_server.h"
#include "server/http/route_table.h"

namespace ravlen {

class RavlenRequestHandler {
public:
    // `port` is the engine's own port, which a trusted Host header must name; `token` is the one
    // every API request must carry (an empty one is never matched).
    RavlenRequestHandler(std::shared_ptr<const RouteTable> routes, std::filesystem::path frontend_dir,
                         std::uint16_t port, std::string token);
    void set_port(std::uint16_t port) { port_ = port; }

    void handle(const http::Request& request, http::Exchange& exchange) const;
    // Looks at a request before its body is read: an untrusted origin or Host is refused here
    // (403), then an API request without the token (401; a preflight needs none), and the body
    // may carry at most MAX_BODY bytes (MAX_SESSION_BODY for /api/load-session,
    // MAX_RECOVER_BODY for /api/recover).
    http::Admission screen(const http::Request& head) const;

private:
    void do_OPTIONS(const http::Request& request, http::Exchange& exchange) const;
    void dispatch(const http::Request& request, http::Exchange& exchange) const;
    Reply serve_static(const std::string& path) const;
    bool carries_token(const http::Request& request) const;

    std::shared_ptr<const RouteTable> routes_;
    std::filesystem::path frontend_dir_;
    std::uint16_t port_;
    std::string token_;
};

// The cookie that carries the access token for the page.
constexpr const char* TOKEN_COOKIE = "ravlen_token";

// Any request body.
constexpr std::uint64_t MAX_BODY = 1024 * 1024;
// A saved session sent back: 1 GiB holds 1,000,000 records of up to about 1 KiB each as text
// (typical records take 200 to 400 bytes).
constexpr std::uint64_t MAX_SESSION_BODY = std::uint64_t{1} << 30;
// A recovery request names the chosen records by number: 16 MiB holds 1,000,000 of them.
constexpr std::uint64_t MAX_RECOVER_BODY = 16 * 1024 * 1024;

namespace detail {

// True for a request without Origin, for "http://localhost:8080" and for
// http://127.0.0.1:<port> or http://[::1]:<port>. "null", "file://" and an empty value are not
// trusted: any sandboxed frame on any web site sends "null".
bool origin_is_trusted(std::optional<std::string_view> origin);
// True without a Host header, or when it names 127.0.0.1, localhost or [::1] with `port`, so a
// page on a rebound DNS name cannot reach the engine as its own origin.
bool host_is_trusted(std::optional<std::string_view> host, std::uint16_t port);
// The cross-origin headers for an answer to a request with this Origin: none without one.
http::Headers cors_headers(std::optional<std::string_view> origin);
// Equal texts, compared in a time that depends on their lengths only, never on where they differ.
bool same_secret(std::string_view a, std::string_view b);
// The value of the cookie `name` in a Cookie header ("a=1; ravlen_token=x"), or nothing.
std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name);
// "a=1&b=x+y&a=2&c=" -> {a: "1", b: "x y"}.
std::map<std::string, std::string> decode_query(std::string_view query);
// The JSON value of a POST body; {} when empty or not JSON.
Json parse_body(const std::string& body);

}  // namespace detail
}  // namespace ravlen
