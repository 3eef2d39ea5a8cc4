#include "server/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "platform/unique_fd.h"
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
        c.send("GET /api/admin-status HTTP/1.0\r\n" + testing::token_line() + "\r\n");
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
    c.send("POST /api/heartbeat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(engine.port()) + "\r\n" +
           testing::token_line() + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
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

// The body limit comes from the headers: a declared length over it is answered 413 before a byte
// of the body is read (the huge one once ended the process), a chunked body when it grows past.
// Without the token the answer is 401 before the length is even looked at.
TEST(HttpServer, BodiesAreBoundedBeforeTheyAreRead) {
    TestEngine engine;
    const auto port = engine.port();
    const std::string no_token_host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string host = no_token_host + testing::token_line();
    const std::string mib(1024 * 1024, ' ');
    struct Case {
        std::string name;
        std::string head;  // request line and headers
        std::string body;  // sent only after the answer did not come at once
        int status;
    };
    const std::string chunk = "100000\r\n" + mib + "\r\n";  // 1 MiB a chunk
    const Case cases[] = {
        {"huge length", "POST /api/heartbeat HTTP/1.1\r\n" + host + "Content-Length: 1000000000000000000\r\n\r\n", "x", 413},
        {"huge length without token",
         "POST /api/heartbeat HTTP/1.1\r\n" + no_token_host + "Content-Length: 1000000000000000000\r\n\r\n", "x", 401},
        {"one byte over", "POST /api/heartbeat HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n", mib + " ", 413},
        {"at the limit", "POST /api/heartbeat HTTP/1.1\r\n" + host + "Content-Length: 1048576\r\n\r\n", mib, 200},
        {"session over 1 MiB", "POST /api/load-session HTTP/1.1\r\n" + host + "Content-Length: 2097154\r\n\r\n",
         "{}" + mib + mib, 200},
        {"chunked past the limit", "POST /api/heartbeat HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
         chunk + chunk + "0\r\n\r\n", 413},
    };
    for (const Case& c : cases) {
        Connection conn(port);
        conn.send(c.head);
        auto answer = conn.answer(0.5);
        if (!answer) {
            try {
                conn.send(c.body);
            } catch (const std::runtime_error&) {
                // the server closed while the body was on its way
            }
            answer = conn.answer();
        }
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name;
        if (c.status >= 400) {
            EXPECT_EQ(answer->header("Content-Type"), "application/json") << c.name;
            EXPECT_EQ(parse_json_text(answer->body)["status"], "error") << c.name;
            EXPECT_TRUE(conn.closed_by_server()) << c.name;
        }
    }
    // A recovery request has a limit of its own (the ids of a million records): 3 MiB announced
    // is waited for, 17 MiB refused at once.
    for (const auto& [length, refused] : {std::pair{3u << 20, false}, std::pair{17u << 20, true}}) {
        Connection conn(port);
        conn.send("POST /api/recover HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(length) + "\r\n\r\n");
        const auto answer = conn.answer(0.5);
        EXPECT_EQ(answer.has_value(), refused) << length;
        if (answer) {
            EXPECT_EQ(answer->status, 413);
        }
    }
    const auto after = testing::fetch(port, "POST", "/api/heartbeat", {}, "{}");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 200 MB announced from a foreign page, or over the limit from the engine's own: the refusal comes
// before the body is sent, the server reads only a little of what follows and then closes, and
// the engine's memory stays where it was.
TEST(HttpServer, LargeBodyIsRefusedUnread) {
    TestEngine engine;
    const auto port = engine.port();
    const std::size_t total = 200u * 1000 * 1000;
    for (const auto& [origin, status] : {std::pair<std::string, int>{"http://evil.example", 403},
                                         std::pair<std::string, int>{"http://127.0.0.1:" + std::to_string(port), 413}}) {
        const std::size_t before = resident_bytes();
        Connection c(port);
        c.send("POST /api/load-session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
               testing::token_line() + "Origin: " + origin + "\r\nContent-Length: " + std::to_string(total + 1024u * 1024 * 1024) + "\r\n\r\n");
        const auto answer = c.answer(5.0);
        ASSERT_TRUE(answer) << origin;
        EXPECT_EQ(answer->status, status) << origin;
        const std::string piece(1024 * 1024, 'x');
        std::size_t sent = 0;
        try {
            for (; sent < total; sent += piece.size()) c.send(piece);
        } catch (const std::runtime_error&) {
        }
        EXPECT_LT(sent, total / 2) << origin;
        EXPECT_LT(resident_bytes(), before + (32u << 20)) << origin;
    }
    EXPECT_EQ(testing::fetch(port, "POST", "/api/heartbeat", {}, "{}")->status, 200);
}

// A server of its own with a plain handler, for the limits on connections.
class PlainServer {
public:
    PlainServer(http::ServerLimits limits, http::Screen screen = nullptr)
        : server_(http::bind_server(
              "127.0.0.1", 0,
              [](const http::Request&, http::Exchange& exchange) {
                  exchange.send(http::Response{200, {{"Content-Type", "text/plain"}}, "ok"});
              },
              std::move(screen), limits)) {
        if (!server_) throw std::runtime_error("cannot bind");
        thread_ = std::thread([this] { server_->serve_forever(); });
    }
    ~PlainServer() {
        server_->close();
        thread_.join();
    }
    std::uint16_t port() const { return server_->port(); }

private:
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

TEST(HttpServer, IdleConnectionsClose) {
    PlainServer server({64, std::chrono::milliseconds(300)});
    Connection idle(server.port());
    Connection half(server.port());
    half.send("GET / HTTP/1.1\r\nHo");
    Connection after_one(server.port());
    after_one.send(request_text("GET", "/", server.port()));
    ASSERT_TRUE(after_one.answer());
    const auto start = std::chrono::steady_clock::now();
    for (Connection* c : {&idle, &half, &after_one}) EXPECT_TRUE(c->closed_by_server(5.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(HttpServer, ConnectionsOverTheBoundGet503) {
    PlainServer server({2, std::chrono::milliseconds(60000)});
    auto a = std::make_unique<Connection>(server.port());
    Connection b(server.port());
    for (Connection* c : {a.get(), &b}) {
        c->send(request_text("GET", "/", server.port()));
        ASSERT_TRUE(c->answer());
    }
    Connection surplus(server.port());
    const auto refused = surplus.answer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_TRUE(surplus.closed_by_server());
    a.reset();  // one leaves: room for the next
    EXPECT_TRUE(testing::eventually([&] {
        const auto answer = testing::fetch(server.port(), "GET", "/");
        return answer && answer->status == 200;
    }));
}

// Whatever fails while a request is read ends that connection only.
TEST(HttpServer, ErrorWhileReadingClosesOnlyThatConnection) {
    PlainServer server({64, std::chrono::milliseconds(60000)}, [](const http::Request& head) -> http::Admission {
        if (head.target == "/throw") throw std::bad_alloc();
        return {std::nullopt, 1024};
    });
    Connection other(server.port());
    ::testing::internal::CaptureStderr();
    Connection failing(server.port());
    failing.send(request_text("GET", "/throw", server.port()));
    EXPECT_FALSE(failing.answer(2.0));
    EXPECT_TRUE(failing.closed_by_server());
    ::testing::internal::GetCapturedStderr();
    other.send(request_text("GET", "/", server.port()));
    const auto answer = other.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "ok");
}

TEST(HttpServer, SecondBindOnAHeldPortFails) {
    TestEngine engine;
    EXPECT_EQ(bind_engine("127.0.0.1", engine.port()), nullptr);
}

// A program reopened right after it closed: the connections the first engine closed wait out
// their TIME_WAIT on its port, and the next engine must still bind it.
TEST(HttpServer, PortBindsAgainRightAfterAnEngineThatClosedConnections) {
    std::uint16_t port = 0;
    {
        PlainServer first({64, std::chrono::milliseconds(60000)});
        port = first.port();
        for (int i = 0; i < 3; ++i) {
            Connection c(port);
            c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(c.answer());
            EXPECT_TRUE(c.closed_by_server(5.0));  // the server closes first: its side waits out TIME_WAIT
        }
    }
    const auto again = http::bind_server(
        "127.0.0.1", port, [](const http::Request&, http::Exchange&) {}, nullptr, {});
    EXPECT_NE(again, nullptr);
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
