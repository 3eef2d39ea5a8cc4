#pragma once
// The route table and what a route works with; the engine's routes themselves are in
// server/routes (engine_routes.h says how to add some). Paths match exactly and
// case-sensitively, without the query; a trailing slash is a different path. The request handler
// has already checked the origin and the Host header, decoded the query and parsed the body when
// a route runs.
//
// A handler returns a Reply: json_reply() for every API answer, empty_404(), bytes_reply() for
// raw bytes with headers of the route's choosing, or the result of a route that wrote its own
// answer on the connection (stream_events(), or a media stream through `request.exchange`,
// returning streamed()). A handler that throws leaves the request unanswered: the connection is
// closed and a diagnostic line goes to standard error; the engine goes on. Never answer or
// stream while holding a lock of the engine's state: copy under the lock, then build the reply.

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "core/found_file.h"
#include "server/http/http_server.h"

namespace ravlen {

struct ApiRequest {
    std::string method;
    std::string path;                          // as sent, not percent-decoded
    std::map<std::string, std::string> query;  // decoded; empty values dropped; first value wins
    Json body = Json::object();                // the parsed body, {} when absent or not JSON
    const http::Request& http;
    http::Exchange& exchange;
    http::Headers cors;                        // the headers every answer carries (cross-origin, caching)

    // The query parameter, or `fallback` when absent.
    std::string query_value(const std::string& key, const std::string& fallback = "") const;
    const std::string& client() const { return http.client; }
};

struct Reply {
    int status = 200;
    http::Headers headers;  // after the ones in ApiRequest::cors, which every answer carries
    std::string body;
    bool streamed = false;               // the route has written its answer itself
    std::function<void()> after_sent;    // runs on the connection's thread once the answer is out
};

// One complete JSON answer: Content-Type "application/json", Content-Length, the body in the
// engine's JSON layout. A value that cannot be written (a byte string) throws.
Reply json_reply(const Json& data, int status = 200);
// 404 with no body.
Reply empty_404();
// Raw bytes with the route's own headers (Content-Length is added).
Reply bytes_reply(int status, http::Headers headers, std::string body);
// For a route that wrote its answer through `request.exchange`.
Reply streamed();

using RouteHandler = std::function<Reply(ApiRequest&)>;

class RouteTable {
public:
    void add(const std::string& method, const std::string& path, RouteHandler handler);
    // The handler for exactly this method and path, or null.
    const RouteHandler* find(const std::string& method, const std::string& path) const;

private:
    std::map<std::pair<std::string, std::string>, RouteHandler> routes_;
};

}  // namespace ravlen
