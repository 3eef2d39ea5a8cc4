#include "server/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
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

// A peer on a loopback port of its own that accepts one connection and then does what `behave`
// says with it, until it returns or the peer is destroyed.
class FakePeer {
public:
    using Behaviour = std::function<void(int connection, const std::atomic<bool>& stopping)>;
    explicit FakePeer(Behaviour behave) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.get(), 1) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, behave = std::move(behave)] {
            UniqueFd connection(::accept(listener_.get(), nullptr, nullptr));
            if (connection) behave(connection.get(), stopping_);
        });
    }
    ~FakePeer() {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);  // wakes an accept that never got a client
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

void send_text(int connection, std::string_view text) { ::send(connection, text.data(), text.size(), MSG_NOSIGNAL); }

// Waits out the client's time-out (or the end of the test) without a word.
void stay_silent(int, const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// An answer one byte every 50 ms: every single read gets its byte long before the time-out, the
// whole answer never comes.
void trickle(int connection, const std::atomic<bool>& stopping) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x');
    for (std::size_t i = 0; i < answer.size() && !stopping; ++i) {
        send_text(connection, answer.substr(i, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void answer_at_once(int connection, const std::atomic<bool>&) {
    char request[4096];
    ::recv(connection, request, sizeof request, 0);
    send_text(connection, "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
}

void garble(int connection, const std::atomic<bool>&) {
    char request[4096];
    ::recv(connection, request, sizeof request, 0);
    send_text(connection, "this is no HTTP answer\r\n\r\n");
}

// The time-out bounds the whole exchange: a peer that is silent, or that sends a byte now and
// then, holds the client no longer than that.
TEST(HttpClient, OneDeadlineForTheWholeExchange) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        FakePeer::Behaviour peer;
        std::optional<int> status;
    };
    const Case cases[] = {
        {"answers", answer_at_once, 201},
        {"garbles", garble, std::nullopt},
        {"stays silent", stay_silent, std::nullopt},
        {"trickles", trickle, std::nullopt},
    };
    constexpr double TIMEOUT = 0.5;
    for (const Case& c : cases) {
        FakePeer peer(c.peer);
        const auto started = Clock::now();
        const auto answer = http::client_request("127.0.0.1", peer.port(), "GET", "/x", {}, "", TIMEOUT);
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        EXPECT_LT(took, TIMEOUT + 1.0) << c.name;
        ASSERT_EQ(answer.has_value(), c.status.has_value()) << c.name;
        if (answer) {
            EXPECT_EQ(answer->status, *c.status) << c.name;
            EXPECT_EQ(answer->body, "hello") << c.name;
        }
    }
    // Nobody listening: nothing, at once.
    std::uint16_t closed_port = 0;
    { closed_port = FakePeer(stay_silent).port(); }
    EXPECT_FALSE(http::client_request("127.0.0.1", closed_port, "GET", "/x", {}, "", TIMEOUT));
}

}  // namespace
}  // namespace ravlen
