/*
 * Drives the request handler with HTTP requests to an engine that the test starts itself, and
 * calls its parsing helpers directly. A test that goes over HTTP creates a TestEngine, asks for
 * its port and sends requests with fetch(), which supplies a valid token and Host unless the
 * test's own headers take their place. An empty Authorization header therefore stands for a
 * request without the token. Some tests pass in a RouteTable of their own, so that they can count
 * the calls or echo what a route received. The cases are mostly table rows, and a label or target
 * printed on failure names the row.
 */
#include "server/http/request_handler.h"

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "server/lifecycle/access_token.h"
#include "server/testing/server_test_util.h"

namespace ravlen {
namespace {

using testing::Answer;
using testing::fetch;
using testing::TestEngine;

// Fills in the port, which is known only once the engine runs: with 50123, "localhost:{port}"
// becomes "localhost:50123". The 6 is the length of the placeholder; only its first occurrence is
// replaced, and text without one comes back unchanged.
std::string with_port(std::string text, std::uint16_t port) {
    const auto at = text.find("{port}");
    if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
    return text;
}

// Sends each origin and Host pair as GET, POST and OPTIONS, because a refusal looks different for
// OPTIONS than for the other two.
TEST(RequestHandler, OriginAndHostPolicy) {
    TestEngine engine;
    const std::uint16_t port = engine.port();
    // Absent and empty are different inputs here: no origin means that no Origin header is sent,
    // while "" sends one with an empty value, which must be refused.
    struct Case {
        std::optional<std::string> origin;
        std::optional<std::string> host;  // nothing: the usual 127.0.0.1:{port}
        bool trusted;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {"http://127.0.0.1:80", std::nullopt, true},
        {"http://[::1]:443", std::nullopt, true},
        {"http://127.0.0.1:{port}", std::nullopt, true},
        {"http://localhost:8080", std::nullopt, true},
        {std::nullopt, "localhost:{port}", true},
        {std::nullopt, "LocalHost:{port}", true},
        {std::nullopt, "[::1]:{port}", true},
        // Local-file origins are what every sandboxed frame on the web sends.
        {"null", std::nullopt, false},
        {"file://", std::nullopt, false},
        {"", std::nullopt, false},
        {"http://localhost:80", std::nullopt, false},
        {"https://127.0.0.1:8080", std::nullopt, false},
        {"http://127.0.0.1", std::nullopt, false},
        {"http://127.0.0.1:8080/", std::nullopt, false},
        {"http://127.0.0.1:80x", std::nullopt, false},
        {"http://127.0.0.1.example.com:80", std::nullopt, false},
        {"http://example.com", std::nullopt, false},
        // DNS rebinding: the page's own origin, but a foreign name in Host.
        {std::nullopt, "rebound.example:{port}", false},
        {std::nullopt, "127.0.0.1", false},
        {std::nullopt, "127.0.0.1:1", false},
        {"http://127.0.0.1:{port}", "evil.example:{port}", false},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        std::string origin;
        if (c.origin) {
            origin = with_port(*c.origin, port);
            headers.emplace_back("Origin", origin);
        }
        if (c.host) headers.emplace_back("Host", with_port(*c.host, port));
        // The label keeps the table's text with {port} unfilled, so a failing row can be found by
        // searching for it.
        const std::string label = "origin=" + c.origin.value_or("<none>") + " host=" + c.host.value_or("<usual>");

        const auto get = fetch(port, "GET", "/api/admin-status", headers);
        const auto post = fetch(port, "POST", "/api/heartbeat", headers, "{}");
        // The path belongs to no route: the answer to OPTIONS depends on the origin and Host, not
        // on the path.
        const auto options = fetch(port, "OPTIONS", "/anything", headers);
        // The answers are dereferenced below, so a missing one has to end the test here.
        ASSERT_TRUE(get && post && options) << label;
        // The origin is echoed when there is one; without one no cross-origin header is sent.
        const std::optional<std::string> acao = c.origin && !origin.empty() ? std::optional(origin) : std::nullopt;
        // For the row with the empty Origin, acao is nothing although the header was sent, so its
        // 403 must come without an echoed origin.
        if (c.trusted) {
            EXPECT_EQ(get->status, 200) << label;
            EXPECT_EQ(post->status, 200) << label;
            EXPECT_EQ(options->status, 200) << label;
            EXPECT_EQ(options->header("Access-Control-Allow-Origin"), acao) << label;
            EXPECT_EQ(get->header("Access-Control-Allow-Origin"), acao) << label;
        } else {
            // GET and POST: the JSON refusal, cross-origin headers included (origin echoed).
            for (const auto* a : {&*get, &*post}) {
                EXPECT_EQ(a->status, 403) << label;
                EXPECT_EQ(a->body, R"({"status": "error", "message": "Forbidden"})") << label;
                EXPECT_EQ(a->header("Access-Control-Allow-Origin"), acao) << label;
                EXPECT_EQ(a->header("Content-Type"), "application/json") << label;
            }
            // OPTIONS: a bare 403 without cross-origin headers.
            EXPECT_EQ(options->status, 403) << label;
            EXPECT_EQ(options->header("Content-Length"), "0") << label;
            EXPECT_FALSE(options->header("Access-Control-Allow-Origin")) << label;
        }
    }
}

// Compares whole header lists, so an added, missing, repeated or reordered header fails the test.
TEST(RequestHandler, ApiAnswerHeadersAreExactlyThese) {
    TestEngine engine;
    const auto a = fetch(engine.port(), "GET", "/api/admin-status", {{"Origin", "http://127.0.0.1:5173"}});
    ASSERT_TRUE(a);
    // The headers that every answer carries come first, then the two that json_reply() sets. The
    // length is taken from the body that arrived, so the header must agree with the bytes sent.
    const http::Headers expected = {{"Access-Control-Allow-Origin", "http://127.0.0.1:5173"},
                                    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                                    {"Access-Control-Allow-Headers", "Content-Type"},
                                    {"Vary", "Origin"},
                                    {"Cache-Control", "no-store"},
                                    {"X-Content-Type-Options", "nosniff"},
                                    {"Content-Type", "application/json"},
                                    {"Content-Length", std::to_string(a->body.size())}};
    EXPECT_EQ(a->headers, expected);  // nothing else: no server, date or credentials headers
    // The literal fixes the JSON layout as well as the values: a space after each colon and comma,
    // and members in the order the route gave them.
    EXPECT_EQ(a->body, R"({"status": "success", "is_elevated": false})");
    // Without an Origin: no cross-origin headers at all, never a wildcard.
    const auto bare = fetch(engine.port(), "GET", "/api/admin-status");
    ASSERT_TRUE(bare);
    const http::Headers bare_expected = {{"Cache-Control", "no-store"},
                                         {"X-Content-Type-Options", "nosniff"},
                                         {"Content-Type", "application/json"},
                                         {"Content-Length", std::to_string(bare->body.size())}};
    EXPECT_EQ(bare->headers, bare_expected);
}

// Every API request must carry the engine's token, as a bearer header or as the cookie that the
// page's link sets; the origin and Host checks come first. A cross-site image-style GET (no
// Origin, no credentials) is refused before its route runs.
TEST(RequestHandler, AccessToken) {
    // The routes here only count their calls, which shows whether a refused request got as far as
    // its handler. The counter is declared before the engine, so it outlives the engine whose
    // handlers refer to it.
    auto routes = std::make_shared<RouteTable>();
    int handled = 0;
    routes->add("GET", "/api/drivetest-suggest-capacity", [&handled](ApiRequest&) {
        ++handled;
        return json_reply(Json{{"status", "success"}});
    });
    routes->add("POST", "/api/heartbeat", [&handled](ApiRequest&) {
        ++handled;
        return json_reply(Json{{"status", "ok"}});
    });
    TestEngine engine(routes);
    const std::uint16_t port = engine.port();
    const std::string token = engine_token();

    // The page's link: the cookie with its flags, and a redirect that drops the token from the
    // address. A wrong token sets nothing and just serves the page.
    const auto link = fetch(port, "GET", "/?token=" + token, {{"Authorization", ""}});
    ASSERT_TRUE(link);
    EXPECT_EQ(link->status, 303);
    EXPECT_EQ(link->header("Location"), "/");
    EXPECT_EQ(link->header("Set-Cookie"), "ravlen_token=" + token + "; HttpOnly; SameSite=Strict; Path=/");
    EXPECT_EQ(link->body, "");
    // Cuts the flags off at the first semicolon and leaves name=value, the part that a browser
    // sends back in its Cookie header.
    const std::string cookie = link->header("Set-Cookie")->substr(0, link->header("Set-Cookie")->find(';'));
    // The right token with one character added: a comparison that stopped at the end of the real
    // token would accept it.
    const auto wrong_link = fetch(port, "GET", "/?token=" + token + "0", {{"Authorization", ""}});
    ASSERT_TRUE(wrong_link);
    EXPECT_EQ(wrong_link->status, 200);
    EXPECT_FALSE(wrong_link->header("Set-Cookie"));
    EXPECT_EQ(wrong_link->body, "<!DOCTYPE html><title>page</title>");

    struct Case {
        std::string name;
        std::string method;
        http::Headers headers;
        int status;
    };
    // Has the token's length but another first character: all "b" when the token starts with "a",
    // otherwise all "a". The length alone thus cannot be what refuses it.
    const std::string other_token = std::string(token.size(), token[0] == 'a' ? 'b' : 'a');
    // The lower-case "bearer" row shows that the scheme's case does not matter, and the "a=1; ...;
    // b=2" row that the cookie is found between others. The last two rows carry a valid token, the
    // final one through fetch()'s default header, and still expect 403 because origin and Host are
    // checked first.
    const Case cases[] = {
        {"no token", "GET", {{"Authorization", ""}}, 401},
        {"no token, POST", "POST", {{"Authorization", ""}}, 401},
        {"wrong bearer", "GET", {{"Authorization", "Bearer " + other_token}}, 401},
        {"bearer prefix of the token", "GET", {{"Authorization", "Bearer " + token.substr(0, 8)}}, 401},
        {"token without the scheme", "GET", {{"Authorization", token}}, 401},
        {"wrong cookie", "GET", {{"Authorization", ""}, {"Cookie", "ravlen_token=" + other_token}}, 401},
        {"token under another cookie name", "GET", {{"Authorization", ""}, {"Cookie", "other=" + token}}, 401},
        {"bearer", "GET", {{"Authorization", "Bearer " + token}}, 200},
        {"bearer, POST", "POST", {{"Authorization", "bearer " + token}}, 200},
        {"cookie from the link", "GET", {{"Authorization", ""}, {"Cookie", "a=1; " + cookie + "; b=2"}}, 200},
        {"cookie from the link, same-origin page", "POST",
         {{"Authorization", ""}, {"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}}, 200},
        {"cookie with a foreign origin", "POST", {{"Authorization", ""}, {"Cookie", cookie}, {"Origin", "http://evil.example"}},
         403},
        {"bearer with a foreign Host", "GET", {{"Host", "evil.example:" + std::to_string(port)}}, 403},
    };
    for (const Case& c : cases) {
        const int before = handled;
        // The query decodes to the network path \\host\share, the kind of argument that must not
        // reach a route from a request without the token.
        const std::string target =
            c.method == "GET" ? "/api/drivetest-suggest-capacity?target_dir=%5C%5Chost%5Cshare" : "/api/heartbeat";
        const auto a = fetch(port, c.method, target, c.headers, c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->status, c.status) << c.name;
        // An accepted request runs its handler exactly once and a refused one not at all; a
        // correct status alone would not show that the route stayed untouched.
        EXPECT_EQ(handled - before, c.status == 200 ? 1 : 0) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(a->header("Content-Type"), "application/json") << c.name;
            EXPECT_EQ(a->header("Cache-Control"), "no-store") << c.name;
            const Json body = parse_json_text(a->body);
            EXPECT_EQ(body["status"], "error") << c.name;
            // Looks only for the word "link", so the rest of the message can be reworded without
            // breaking the test.
            EXPECT_NE(body["message"].get<std::string>().find("link"), std::string::npos) << c.name;
        }
    }
    // The page's own files and a preflight need no token.
    for (const std::string target : {"/", "/styles.css", "/app.js"}) {
        const auto a = fetch(port, "GET", target, {{"Authorization", ""}});
        ASSERT_TRUE(a) << target;
        EXPECT_EQ(a->status, 200) << target;
    }
    const auto preflight = fetch(port, "OPTIONS", "/api/heartbeat",
                                 {{"Authorization", ""}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 200);
}

TEST(RequestHandler, TokenHelpers) {
    EXPECT_TRUE(detail::same_secret("abc", "abc"));
    EXPECT_TRUE(detail::same_secret("", ""));
    // Covers a different last character, a shorter text, a longer one, an empty one and a
    // difference in case only.
    for (const char* other : {"abd", "ab", "abcd", "", "ABC"}) EXPECT_FALSE(detail::same_secret("abc", other)) << other;
    // The space before the semicolon is trimmed from the value, and the next cookie may follow
    // without a space.
    EXPECT_EQ(detail::cookie_value("a=1; ravlen_token=xyz ;b=2", "ravlen_token"), "xyz");
    // A cookie with an empty value gives "", while a missing cookie gives nothing; callers can
    // tell the two apart.
    EXPECT_EQ(detail::cookie_value("ravlen_token=", "ravlen_token"), "");
    // The name must match as a whole, so neither a longer beginning nor a longer ending counts.
    EXPECT_EQ(detail::cookie_value("x_ravlen_token=1; ravlen_tokens=2", "ravlen_token"), std::nullopt);
    EXPECT_EQ(detail::cookie_value("", "ravlen_token"), std::nullopt);
}

TEST(RequestHandler, QueryDecoding) {
    using Q = std::map<std::string, std::string>;
    // The first id wins, so 3 stays and 4 is ignored; "empty=" and "flag" have no value and are
    // dropped. Names are decoded like values: %69d2 becomes id2.
    EXPECT_EQ(detail::decode_query("id=3&x=a+b%2Fc&id=4&empty=&flag&%69d2=%E2%82%AC"),
              (Q{{"id", "3"}, {"x", "a b/c"}, {"id2", "\xE2\x82\xAC"}}));
    // An escape without two hex digits stays as written instead of failing the whole query.
    EXPECT_EQ(detail::decode_query("p=%zz%4&q=%"), (Q{{"p", "%zz%4"}, {"q", "%"}}));
    EXPECT_EQ(detail::decode_query(""), Q{});
}

TEST(RequestHandler, BodyParsing) {
    struct Case { std::string body; Json expected; };
    const Case cases[] = {
        {"", Json::object()},
        {"{not json", Json::object()},
        {R"({"reason": "takeover"})", Json{{"reason", "takeover"}}},
        {"[1, 2]", Json::array({1, 2})},  // not an object: routes that read members fail
        {"\"text\"", Json("text")},
        {"{\"a\": \"x\xFFy\"}", Json{{"a", "xy"}}},                  // invalid bytes dropped
        {R"({"p": "/m/\udcff.jpg"})", Json{{"p", "/m/\xFF.jpg"}}},  // escaped bytes restored
    };
    for (const auto& c : cases) EXPECT_EQ(detail::parse_body(c.body), c.expected) << c.body;
}

// The routes see the decoded query and the parsed body; a POST without body or with a broken one
// behaves as {}.
TEST(RequestHandler, RoutesGetQueryAndBody) {
    auto routes = std::make_shared<RouteTable>();
    // Returns what the route was given. The query is a sorted map, so "n" comes before "name"
    // whatever their order in the request.
    const auto echo = [](ApiRequest& r) {
        Json q = Json::object();
        for (const auto& [k, v] : r.query) q[k] = v;
        return json_reply(Json{{"path", r.path}, {"query", q}, {"body", r.body}});
    };
    routes->add("GET", "/echo", echo);
    routes->add("POST", "/echo", echo);
    TestEngine engine(routes);
    const auto port = engine.port();

    auto a = fetch(port, "GET", "/echo?name=caf%C3%A9&n=1&n=2#frag");
    ASSERT_TRUE(a);
    // The first n wins, the fragment is gone from the path and value, and the decoded é is written
    // back as an ASCII escape.
    EXPECT_EQ(a->body, R"({"path": "/echo", "query": {"n": "1", "name": "caf\u00e9"}, "body": {}})");

    testing::Connection c(port);  // no Content-Length at all
    // Written by hand to control exactly which headers are sent. It carries no token and is still
    // answered, since /echo is not an API path, but its Host must name the engine's port.
    c.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(parse_json_text(a->body)["body"], Json::object());
    for (const std::string body : {"", "{broken", "{\"k\": [1, 2.5]}"}) {
        a = fetch(port, "POST", "/echo", {}, body);
        ASSERT_TRUE(a);
        const Json expected = body == "{\"k\": [1, 2.5]}" ? Json{{"k", {1, 2.5}}} : Json::object();
        EXPECT_EQ(parse_json_text(a->body)["body"], expected);
    }
}

TEST(RequestHandler, StaticFiles) {
    TestEngine engine;
    struct Case { std::string target; int status; std::string type; std::string body; };
    const std::string html = "text/html; charset=utf-8";
    const std::string index = "<!DOCTYPE html><title>page</title>";
    // An ending without a type of its own falls back to HTML, as /data.json shows. The query is
    // cut off before the file lookup, and extra leading slashes are ignored.
    const Case cases[] = {
        {"/", 200, html, index},
        {"/index.html", 200, html, index},
        {"///index.html", 200, html, index},
        {"/styles.css", 200, "text/css", "body{}"},
        {"/styles.css?v=3", 200, "text/css", "body{}"},
        {"/app.js", 200, "application/javascript", "let a=1;"},
        {"/logo.svg", 200, "image/svg+xml", "<svg/>"},
        {"/favicon.ico", 200, "image/vnd.microsoft.icon", "ico"},
        {"/icons/app-16.png", 200, "image/png", "png"},
        {"/data.json", 200, html, "{}"},
        {"/STYLE.CSS", 200, html, "upper"},          // endings are compared case-sensitively
        {"/a%20b.css", 200, "text/css", "percent"},  // looked up literally, not decoded
        {"/sub/x.js", 200, "application/javascript", "sub"},
        {"/missing.js", 404, "", ""},
        {"/folder.css", 404, "", ""},
        {"/../secret.txt", 404, "", ""},
        {"/sub/../../secret.txt", 404, "", ""},
        {"/link.txt", 404, "", ""},          // a link that leads out of the folder
        {"/api/heartbeat", 404, "", ""},      // a POST route asked with GET is just a path
        {"/api/admin-status/", 404, "", ""},  // a trailing slash makes another path
    };
    for (const auto& c : cases) {
        const auto a = fetch(engine.port(), "GET", c.target);
        ASSERT_TRUE(a) << c.target;
        EXPECT_EQ(a->status, c.status) << c.target;
        EXPECT_EQ(a->body, c.body) << c.target;
        // These requests send no Origin, so neither the files nor the 404 answers may carry a
        // cross-origin header.
        EXPECT_FALSE(a->header("Access-Control-Allow-Origin")) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(a->header("Content-Type"), c.type) << c.target;
        } else {
            EXPECT_EQ(a->header("Content-Length"), "0") << c.target;
            EXPECT_FALSE(a->header("Content-Type")) << c.target;
        }
    }
}

// A POST never falls back to the page's files: /index.html is served to GET but gives 404 here.
// Even this empty answer carries the cross-origin headers, as the request names a trusted origin.
TEST(RequestHandler, UnknownPostPathIsAnEmpty404) {
    TestEngine engine;
    for (const std::string target : {"/api/nope", "/index.html", "/api/heartbeat/"}) {
        const auto a = fetch(engine.port(), "POST", target, {{"Origin", "http://127.0.0.1:8080"}}, "{}");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 404) << target;
        EXPECT_EQ(a->body, "") << target;
        EXPECT_EQ(a->header("Content-Length"), "0") << target;
        EXPECT_EQ(a->header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << target;  // Origin sent
    }
}

}  // namespace
}  // namespace ravlen
