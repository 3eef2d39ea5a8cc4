/*
 * Builds the replies that routes return, and stores handlers under the exact pair of method and
 * path, so GET and POST on one path are separate entries.
 */
#include "server/http/route_table.h"

#include "core/json_text.h"

namespace ravlen {

Reply json_reply(const Json& data, int status) {
    Reply reply;
    reply.status = status;
    reply.body = json_text(data);
    reply.headers = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(reply.body.size())}};
    return reply;
}

Reply empty_404() {
    Reply reply;
    reply.status = 404;
    reply.headers = {{"Content-Length", "0"}};
    return reply;
}

Reply bytes_reply(int status, http::Headers headers, std::string body) {
    Reply reply;
    reply.status = status;
    reply.headers = std::move(headers);
    // The length must be read before the body is moved away below.
    reply.headers.emplace_back("Content-Length", std::to_string(body.size()));
    reply.body = std::move(body);
    return reply;
}

Reply streamed() {
    Reply reply;
    reply.streamed = true;
    return reply;
}

void RouteTable::add(const std::string& method, const std::string& path, RouteHandler handler) {
    // Adding the same method and path again replaces the earlier handler.
    routes_[{method, path}] = std::move(handler);
}

const RouteHandler* RouteTable::find(const std::string& method, const std::string& path) const {
    const auto it = routes_.find({method, path});
    // The pointer refers into the table, so it is usable only while the table lives.
    return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace ravlen
