#include "server/http/http_server.h"

#include <gtest/gtest.h>

#include "server/jobs/state.h"
#include "server/lifecycle/lifecycle.h"
#include "server/routes/engine_routes.h"
#include "server/testing/server_test_util.h"

namespace ravlen {
namespace {

using testing::Connection;
using testing::request_text;
using testing::TestEngine;

TEST(HttpServer, PersistentConnectionsAndProtocolErrors) {
    TestEngine engine;
    const auto port = engine.port();
    {
        Connection c(port);  // HTTP/1.1: many requests on one connection, the server never times out
        for (int i = 0; i < 3; ++i) {
            c.send(request_text("POST", "/api/heartbeat", port, {}, "{}"));
            const auto a = c.answer();
            ASSERT_TRUE(a);
            EXPECT_EQ(a->body, R"({"status": "ok"})");
        }
        EXPECT_FALSE(c.closed_by_server(0.3));
    }
    {
        Connection c(port);  // HTTP/1.0 without keep-alive: closed after the answer
        c.send("GET /api/admin-status HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(c.answer());
        EXPECT_TRUE(c.closed_by_server());
    }
    struct Case { std::string raw; int status; };
    const Case cases[] = {
        {"PUT /x HTTP/1.1\r\nHost: h\r\n\r\n", 501},
        {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", 501},
        {"DELETE /api/shutdown HTTP/1.1\r\nHost: h\r\n\r\n", 501},
        {"NOT HTTP AT ALL\r\n\r\n", 400},
        {"POST /api/heartbeat HTTP/1.1\r\nContent-Length: -4\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        Connection conn(port);
        conn.send(c.raw);
        const auto a = conn.answer();
        ASSERT_TRUE(a) << c.raw;
        EXPECT_EQ(a->status, c.status) << c.raw;
        EXPECT_TRUE(conn.closed_by_server()) << c.raw;
    }
    EXPECT_EQ(testing::exits().calls, 0);  // DELETE /api/shutdown did nothing
}

TEST(HttpServer, ExpectContinueBodies) {
    TestEngine engine;
    Connection c(engine.port());
    c.send("POST /api/heartbeat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(engine.port()) +
           "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_NE(c.read_until("\r\n\r\n").find("100 Continue"), std::string::npos);
    c.send("{}");
    const auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
}

// An unexpected error inside a route: no answer, that connection closed, one diagnostic line
// naming the client, the lock the route held released, every other connection served.
TEST(HttpServer, RouteErrorClosesOnlyThatConnection) {
    auto routes = std::make_shared<RouteTable>();
    register_all_routes(*routes);
    routes->add("GET", "/boom", [](ApiRequest&) -> Reply {
        std::lock_guard lock(SCAN_LOCK);
        throw std::runtime_error("route failed");
    });
    routes->add("GET", "/bad-member", [](ApiRequest& r) {
        return json_reply(Json{{"n", r.body.value("n", 0) + std::stoi(r.query_value("id", "x"))}});
    });
    TestEngine engine(routes);
    Connection other(engine.port());
    other.send(request_text("GET", "/api/admin-status", engine.port()));
    ASSERT_TRUE(other.answer());

    for (const std::string target : {"/boom", "/bad-member?id=abc"}) {
        ::testing::internal::CaptureStderr();
        Connection c(engine.port());
        c.send(request_text("GET", target, engine.port()));
        EXPECT_FALSE(c.answer(2.0)) << target;
        EXPECT_TRUE(c.closed_by_server()) << target;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("127.0.0.1:"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_TRUE(SCAN_LOCK.try_lock());
    SCAN_LOCK.unlock();
    other.send(request_text("GET", "/api/admin-status", engine.port()));
    const auto a = other.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
}

TEST(HttpServer, SecondBindOnAHeldPortFails) {
    TestEngine engine;
    EXPECT_EQ(bind_engine("127.0.0.1", engine.port()), nullptr);
}

}  // namespace
}  // namespace ravlen
