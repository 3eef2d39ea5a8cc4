/*
 * Decides who may talk to the engine and turns each accepted request into one answer. The headers
 * alone go through `screen`, which refuses a caller or sets how large the body may grow; the whole
 * request then goes to `handle`, which repeats the caller checks before acting on it. A preflight
 * ends there, while other methods pass through the route table, the page link that sets the token
 * cookie, and the files of the frontend folder, in that order. The methods are const and share
 * only what the constructor stored: routes, folder, port and token.
 */
#include "server/http/request_handler.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/errors.h"
#include "core/json_text.h"
#include "platform/utf8_path.h"

namespace ravlen {
namespace detail {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Folds ASCII letters only ('A' is 65, plus 32 gives 97, 'a') and ignores the locale; other bytes
// must match exactly.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// -1 marks a character that is no hex digit, so callers must test for it before doing arithmetic
// with the result.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass, so decoded text is not decoded again: "a%2Bb+c" gives "a+b c" and
// "%2541" gives "%41". The result can hold any byte, a NUL or broken UTF-8 included.
std::string unquote_plus(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            // Steps over the two digits; the loop's own increment passes the "%".
            i += 2;
        } else {
            out.push_back(s[i]);  // a stray "%" stays as it is
        }
    }
    return out;
}

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Collects the XOR of each pair of bytes, so the loop runs to the end wherever the first
// difference lies. Only a difference in length returns early.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // volatile: the loop must not end early once a difference is known.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// Returns the first cookie of exactly this name, split at the first "=": with "a=1; t=x=y", asking
// for "t" gives "x=y". The result is a view into `cookie_header`, so the header text must outlive
// it.
std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name) {
    while (!cookie_header.empty()) {
        const std::size_t semicolon = cookie_header.find(';');
        const std::string_view pair = trim_spaces(cookie_header.substr(0, semicolon));
        // The last pair needs its own case: npos + 1 wraps to 0, which would keep the same text
        // and loop forever. `decode_query` guards its "&" in the same way.
        cookie_header = semicolon == std::string_view::npos ? std::string_view() : cookie_header.substr(semicolon + 1);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && trim_spaces(pair.substr(0, eq)) == name) return trim_spaces(pair.substr(eq + 1));
    }
    return std::nullopt;
}

bool origin_is_trusted(std::optional<std::string_view> origin) {
    if (!origin) return true;
    const std::string_view o = *origin;
    if (o == "http://localhost:8080") return true;
    for (const std::string_view prefix : {std::string_view("http://127.0.0.1:"), std::string_view("http://[::1]:")}) {
        if (o.substr(0, prefix.size()) == prefix && all_digits(o.substr(prefix.size()))) return true;
    }
    return false;
}

bool host_is_trusted(std::optional<std::string_view> host, std::uint16_t port) {
    if (!host) return true;
    const std::string_view h = *host;
    // Searches from the right because an IPv6 name has colons itself: "[::1]:8080" splits into
    // "[::1]" and "8080".
    const std::size_t colon = h.rfind(':');
    if (colon == std::string_view::npos) return false;  // no port: port 80, never the engine's
    const std::string_view name = h.substr(0, colon);
    const std::string_view port_text = h.substr(colon + 1);
    // The digit and length tests come first so that `stoul` cannot throw. Its result is compared
    // unnarrowed: 65616 does not pass for port 80, as it would after a cut to 16 bits.
    if (!all_digits(port_text) || port_text.size() > 5 || std::stoul(std::string(port_text)) != port) return false;
    return name == "127.0.0.1" || name == "[::1]" || iequal(name, "localhost");
}

// Echoes the origin without judging it; that is left to the callers. Vary tells caches that the
// answer depends on the Origin sent.
http::Headers cors_headers(std::optional<std::string_view> origin) {
    if (!origin || origin->empty()) return {};
    return {
        {"Access-Control-Allow-Origin", std::string(*origin)},
        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type"},
        {"Vary", "Origin"},
    };
}

// Splits before decoding, so "%26" inside a value does not start a new pair. "a=1&a=2&b=&c" gives
// only a=1: the second a comes too late, b is empty and c has no "=". Empty values are dropped
// before the insert, so "a=&a=2" gives a=2.
std::map<std::string, std::string> decode_query(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string value = unquote_plus(pair.substr(eq + 1));
        if (value.empty()) continue;
        out.emplace(unquote_plus(pair.substr(0, eq)), std::move(value));  // the first value stays
    }
    return out;
}

// An empty body counts as "{}", and a parse error gives an empty object instead of reaching the
// route. The type is not checked: valid JSON such as "[1]" comes back as an array.
Json parse_body(const std::string& body) {
    try {
        return parse_json_text(drop_invalid_utf8(body.empty() ? std::string_view("{}") : body));
    } catch (const Json::parse_error&) {
        return Json::object();
    }
}

}  // namespace detail

// `decode_query` drops empty values, so "?id=" gets the fallback just as a missing id does.
std::string ApiRequest::query_value(const std::string& key, const std::string& fallback) const {
    const auto it = query.find(key);
    return it == query.end() ? fallback : it->second;
}

// `port` must be the one clients connect to, since each Host header is compared with it. With an
// empty token, API requests other than preflights get 401.
RavlenRequestHandler::RavlenRequestHandler(std::shared_ptr<const RouteTable> routes,
                                           std::filesystem::path frontend_dir, std::uint16_t port, std::string token)
    : routes_(std::move(routes)), frontend_dir_(std::move(frontend_dir)), port_(port), token_(std::move(token)) {}

namespace {

// Without "?" or "#" the search gives npos, and the whole target is the path.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

bool is_api(std::string_view path) { return path.substr(0, 5) == "/api/"; }

// The 403 for an untrusted caller: a bare one for a preflight, else the JSON refusal.
http::Response forbidden(const http::Request& request) {
    http::Response response;
    response.status = 403;
    // Without Access-Control-Allow-Origin the browser fails the preflight and does not send the
    // real request.
    if (request.method == "OPTIONS") {
        response.headers = {{"Content-Length", "0"}};
        return response;
    }
    response.headers = detail::cors_headers(request.header("Origin"));
    response.headers.emplace_back("Cache-Control", "no-store");
    Reply reply = json_reply(Json{{"status", "error"}, {"message", "Forbidden"}}, 403);
    response.headers.insert(response.headers.end(), reply.headers.begin(), reply.headers.end());
    response.body = std::move(reply.body);
    return response;
}

// The 401 for an API request without the right token: the JSON refusal and nothing else.
http::Response unauthorized(const http::Request& request) {
    http::Response response;
    response.status = 401;
    response.headers = detail::cors_headers(request.header("Origin"));
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    response.headers.emplace_back("Cache-Control", "no-store");
    Reply reply = json_reply(Json{{"status", "error"},
                                  {"message", "This request needs the engine's access token: open the page through the "
                                              "link that the program printed, or through the program's window."}},
                             401);
    response.headers.insert(response.headers.end(), reply.headers.begin(), reply.headers.end());
    response.body = std::move(reply.body);
    return response;
}

bool is_page(std::string_view path) { return path == "/" || path == "/index.html"; }

bool trusted(const http::Request& request, std::uint16_t port) {
    return detail::origin_is_trusted(request.header("Origin")) && detail::host_is_trusted(request.header("Host"), port);
}

}  // namespace

// An admission holds either a refusal with limit 0, or no response and the body limit for that
// path. The order fixes which refusal wins: 403 for a wrong Origin or Host, then 401 for a missing
// token.
http::Admission RavlenRequestHandler::screen(const http::Request& head) const {
    if (!trusted(head, port_)) return {forbidden(head), 0};
    const std::string_view path = path_of(head.target);
    // A preflight carries no credentials by design and its answer holds nothing.
    if (is_api(path) && head.method != "OPTIONS" && !carries_token(head)) return {unauthorized(head), 0};
    if (path == "/api/load-session") return {std::nullopt, MAX_SESSION_BODY};
    if (path == "/api/recover") return {std::nullopt, MAX_RECOVER_BODY};
    return {std::nullopt, MAX_BODY};
}

bool RavlenRequestHandler::carries_token(const http::Request& request) const {
    // Without this, an empty cookie value would equal an empty token and be let in.
    if (token_.empty()) return false;
    bool found = false;
    for (const auto& [name, value] : request.headers) {
        std::optional<std::string_view> given;
        if (detail::iequal(name, "Authorization")) {
            const std::string_view v = value;
            // "Bearer " is 7 characters, so at least one more must follow; the scheme's case does
            // not matter.
            if (v.size() > 7 && detail::iequal(v.substr(0, 7), "Bearer ")) given = detail::trim_spaces(v.substr(7));
        } else if (detail::iequal(name, "Cookie")) {
            given = detail::cookie_value(value, TOKEN_COOKIE);
        }
        // Every candidate is compared, so the time taken does not tell which one matched.
        if (given && detail::same_secret(*given, token_)) found = true;
    }
    return found;
}

void RavlenRequestHandler::handle(const http::Request& request, http::Exchange& exchange) const {
    if (request.method == "OPTIONS") {
        do_OPTIONS(request, exchange);
    } else {
        dispatch(request, exchange);
    }
}

// Asks for no token, which is why `handle` keeps preflights out of `dispatch`.
void RavlenRequestHandler::do_OPTIONS(const http::Request& request, http::Exchange& exchange) const {
    if (!trusted(request, port_)) {
        exchange.send(forbidden(request));
        return;
    }
    http::Response response;
    response.headers = detail::cors_headers(request.header("Origin"));
    response.headers.emplace_back("Content-Length", "0");
    exchange.send(response);
}

void RavlenRequestHandler::dispatch(const http::Request& request, http::Exchange& exchange) const {
    if (!trusted(request, port_)) {
        exchange.send(forbidden(request));
        return;
    }
    const std::string_view path = path_of(request.target);
    if (is_api(path) && !carries_token(request)) {  // the screen refused it already; a handler without one does too
        exchange.send(unauthorized(request));
        return;
    }
    // Every API answer: cross-origin headers for a trusted page, never kept in a cache, its
    // type taken as declared.
    http::Headers cors = detail::cors_headers(request.header("Origin"));
    if (is_api(path)) {
        cors.emplace_back("Cache-Control", "no-store");
        cors.emplace_back("X-Content-Type-Options", "nosniff");
    }
    const auto send = [&](Reply reply) {
        // The route has already written its answer to the exchange; sending here would add a
        // second one. `after_sent` is not run in this case either.
        if (reply.streamed) return;
        http::Response response;
        response.status = reply.status;
        response.headers = cors;
        response.headers.insert(response.headers.end(), reply.headers.begin(), reply.headers.end());
        response.body = std::move(reply.body);
        exchange.send(response);
        if (reply.after_sent) reply.after_sent();
    };
    // Cuts at "#" first, then at "?", so "/a#b?c" has the path "/a" and no query. The result must
    // equal that of `path_of`, or the token check above would judge another path than the one
    // looked up below.
    const std::string_view target = request.target;
    const std::size_t end = target.find('#');
    const std::string_view without_fragment = target.substr(0, end);
    const std::size_t question = without_fragment.find('?');
    ApiRequest api{request.method, std::string(without_fragment.substr(0, question)),
                   question == std::string_view::npos ? std::map<std::string, std::string>{}
                                                      : detail::decode_query(without_fragment.substr(question + 1)),
                   Json::object(), request, exchange, cors};
    // For other methods the body stays the empty object set above.
    if (request.method == "POST") api.body = detail::parse_body(request.body);

    // Routes win over the page link and the files. "/?token=T" with the right token is answered
    // 303; the browser then asks for "/" with the cookie, gets index.html, and its API calls pass
    // `carries_token`. A wrong token falls through to the plain page and sets no cookie.
    if (const RouteHandler* route = routes_->find(request.method, api.path)) {
        send((*route)(api));
    } else if (request.method == "GET" && is_page(api.path) && api.query.count("token") != 0 && !token_.empty() &&
               detail::same_secret(api.query.at("token"), token_)) {
        // The page's link: the token goes into a cookie that only this origin's own requests
        // carry, and the address bar loses it.
        send(bytes_reply(303,
                         {{"Location", "/"},
                          {"Set-Cookie", std::string(TOKEN_COOKIE) + "=" + token_ + "; HttpOnly; SameSite=Strict; Path=/"},
                          {"Cache-Control", "no-store"}},
                         ""));
    } else if (request.method == "GET") {
        send(serve_static(api.path));
    } else {
        send(empty_404());
    }
}

Reply RavlenRequestHandler::serve_static(const std::string& path) const {
    namespace fs = std::filesystem;
    // Leading slashes must go: joining an absolute path to `root` would replace `root` altogether.
    const std::size_t first = path.find_first_not_of('/');
    std::string relative = first == std::string::npos ? std::string() : path.substr(first);
    if (relative.empty()) relative = "index.html";

    std::error_code ec;
    // Both paths are made canonical, with links and ".." resolved, so the comparison below sees
    // real locations. With root /srv/web, "../web2/a" becomes /srv/web2/a; as text it begins with
    // the root, but as components "web2" differs from "web". A missing file makes `canonical` fail
    // and gives 404.
    const fs::path root = fs::canonical(frontend_dir_, ec);
    if (ec) return empty_404();
    const fs::path file = fs::canonical(root / path_from_utf8(relative), ec);
    if (ec || !fs::is_regular_file(file, ec)) return empty_404();
    // Inside the folder means: the folder's path components come first (compared as components,
    // so the separator of the system does not matter).
    if (std::mismatch(root.begin(), root.end(), file.begin(), file.end()).first != root.end()) return empty_404();

    std::ifstream in(file, std::ios::binary);
    // A file that exists but cannot be read throws instead of giving 404. This happens before
    // `send` is entered, so no part of an answer has gone out.
    if (!in) throw_os_error(errno, path_to_utf8(file));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw_os_error(EIO, path_to_utf8(file));

    // The size test keeps the subtraction from wrapping for names shorter than the suffix. The
    // requested name decides, case included, not the file a link leads to.
    const auto ends_with = [&](std::string_view suffix) {
        return relative.size() >= suffix.size() && relative.compare(relative.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // Serves index.html and also stands for any ending not listed below.
    std::string type = "text/html; charset=utf-8";
    if (ends_with(".css")) {
        type = "text/css";
    } else if (ends_with(".js")) {
        type = "application/javascript";
    } else if (ends_with(".svg")) {
        type = "image/svg+xml";
    } else if (ends_with(".png")) {
        type = "image/png";
    } else if (ends_with(".ico")) {
        type = "image/vnd.microsoft.icon";
    }
    return bytes_reply(200, {{"Content-Type", type}}, std::move(bytes));
}

}  // namespace ravlen
