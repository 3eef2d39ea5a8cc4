/*
 * Tests event streams end to end: a test engine serves a port, connections open streams over HTTP,
 * and what they read is compared byte for byte with what was broadcast. The client lists are
 * shared by the tests, so the fixture waits until they are empty before each one. A stream has to
 * be open before an event is sent, since a broadcast reaches only clients registered at that
 * moment. Removal happens on the stream's side after a write fails, so tests poll for it instead
 * of checking once.
 */
#include "server/jobs/job_events.h"
#include "server/routes/engine_routes.h"

#include <gtest/gtest.h>

#include "server/jobs/state.h"
#include "server/testing/server_test_util.h"

namespace ravlen {
namespace {

using testing::Connection;
using testing::eventually;
using testing::request_text;
using testing::TestEngine;

// Takes the list's own lock because streams add and remove themselves on other threads. The number
// can be out of date on return.
std::size_t client_count(std::mutex& lock, const ClientList& clients) {
    std::lock_guard guard(lock);
    return clients.size();
}

std::shared_ptr<RouteTable> routes_with_keepalive(std::chrono::milliseconds keepalive) {
    // The stream routes are registered after the others so that the short interval applies to
    // them; at the default of 15000 ms no keepalive would arrive within the 2 s the idle test
    // allows.
    auto routes = std::make_shared<RouteTable>();
    register_all_routes(*routes);
    register_stream_routes(*routes, keepalive);
    return routes;
}

// Opens a stream and returns once its headers arrived (the client is registered by then).
std::unique_ptr<Connection> open_stream(std::uint16_t port, const std::string& path, std::string* head = nullptr) {
    auto c = std::make_unique<Connection>(port);
    c->send(request_text("GET", path, port, {{"Origin", "http://127.0.0.1:8080"}}));
    // stream_events puts the queue on the client list before it starts the reply, so once the
    // blank line is in, a broadcast reaches this client without further waiting.
    std::string h = c->read_until("\r\n\r\n");
    if (head) *head = h;
    return c;
}

// Streams that earlier tests of this program left are closed by their clients; one event makes
// them notice, so every test starts with empty client lists.
class EventStream : public ::testing::Test {
protected:
    void SetUp() override {
        broadcast_sse(Json{{"type", "drain"}});
        broadcast_drivetest_sse(Json{{"type", "drain"}});
        // A stream leaves its list only after its write has failed, some time after the broadcast
        // returned. A client left over would falsify the counts below, hence the assertion.
        ASSERT_TRUE(eventually([] {
            return client_count(SCAN_LOCK, SSE_CLIENTS) == 0 && client_count(DRIVE_TEST_LOCK, DRIVE_TEST_SSE_CLIENTS) == 0;
        }));
    }
};

TEST_F(EventStream, ClientsGetEveryLaterEventInOrder) {
    TestEngine engine;
    broadcast_sse(Json{{"type", "progress"}, {"progress", 1}});  // nobody listens: not kept
    std::string head;
    auto a = open_stream(engine.port(), "/api/scan-stream", &head);
    auto b = open_stream(engine.port(), "/api/scan-stream");
    auto d = open_stream(engine.port(), "/api/drivetest-stream");
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    for (const char* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-store\r\n",
                          "Connection: keep-alive\r\n", "Access-Control-Allow-Origin: http://127.0.0.1:8080\r\n"}) {
        EXPECT_NE(head.find(h), std::string::npos) << h;
    }
    // The stream has no length known in advance; a client given one would stop reading after that
    // many bytes.
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);

    std::string expected;
    for (int i = 0; i < 50; ++i) {
        Json event{{"type", "file_found"}, {"file", {{"filename", "f" + std::to_string(i) + "\xC3\xA9"}}}, {"total", i + 1}};
        broadcast_sse(event);
        expected += "data: {\"type\": \"file_found\", \"file\": {\"filename\": \"f" + std::to_string(i) +
                    "\\u00e9\"}, \"total\": " + std::to_string(i + 1) + "}\n\n";
    }
    // Goes to the other list: d must get this as its first event and none of the fifty before it.
    broadcast_drivetest_sse(Json{{"type", "complete"}, {"result", nullptr}});
    const std::string last = "\"total\": 50}\n\n";
    EXPECT_EQ(a->read_until(last), expected);
    EXPECT_EQ(b->read_until(last), expected);
    EXPECT_EQ(d->read_until("}\n\n"), "data: {\"type\": \"complete\", \"result\": null}\n\n");
}

TEST_F(EventStream, BurstsOfFramesArriveAsGivenAndInOrder) {
    TestEngine engine;
    auto c = open_stream(engine.port(), "/api/scan-stream");
    std::string small, large;
    for (int i = 0; i < 3; ++i) small += "data: {\"n\": " + std::to_string(i) + "}\n\n";
    for (int i = 0; i < 2000; ++i) {  // past the size of one write
        // The 2000 frames come to 138890 bytes, more than the 65536 of BATCH_BYTES. A framed event
        // of that size is written directly, and what was gathered before it has to be flushed
        // first or the order breaks.
        large += "data: {\"n\": " + std::to_string(i) + ", \"pad\": \"" + std::string(40, 'x') + "\"}\n\n";
    }
    broadcast_sse(Json{{"type", "progress"}, {"progress", 1}});
    broadcast_sse_frames(small);
    broadcast_sse_frames(large);
    // An empty burst must leave no trace: large and the second small have to follow each other
    // directly.
    broadcast_sse_frames("");
    broadcast_sse_frames(small);
    broadcast_sse(Json{{"type", "scan_complete"}, {"total_found", 0}});
    EXPECT_EQ(c->read_until("\"total_found\": 0}\n\n", 10.0),
              "data: {\"type\": \"progress\", \"progress\": 1}\n\n" + small + large + small +
                  "data: {\"type\": \"scan_complete\", \"total_found\": 0}\n\n");
}

TEST_F(EventStream, DepartedClientIsDroppedOthersGoOn) {
    TestEngine engine;
    auto stay = open_stream(engine.port(), "/api/scan-stream");
    auto leave = open_stream(engine.port(), "/api/scan-stream");
    ASSERT_EQ(client_count(SCAN_LOCK, SSE_CLIENTS), 2u);
    leave->close();
    // Does two jobs: it reaches the client that stays, and it makes the stream of the closed one
    // write and fail now instead of at its next keepalive.
    broadcast_sse(Json{{"type", "progress"}, {"progress", 5}});
    EXPECT_TRUE(eventually([] { return client_count(SCAN_LOCK, SSE_CLIENTS) == 1; }));
    broadcast_sse(Json{{"type", "scan_complete"}, {"total_found", 0}});
    const std::string got = stay->read_until("\"total_found\": 0}\n\n");
    EXPECT_EQ(got, "data: {\"type\": \"progress\", \"progress\": 5}\n\n"
                   "data: {\"type\": \"scan_complete\", \"total_found\": 0}\n\n");
    stay->close();
    broadcast_sse(Json{{"type", "progress"}, {"progress", 6}});
    EXPECT_TRUE(eventually([] { return client_count(SCAN_LOCK, SSE_CLIENTS) == 0; }));
}

TEST_F(EventStream, IdleStreamSendsKeepaliveAndNoticesDepartureWithoutEvents) {
    TestEngine engine(routes_with_keepalive(std::chrono::milliseconds(100)));
    auto c = open_stream(engine.port(), "/api/drivetest-stream");
    EXPECT_EQ(c->read_until("\n\n", 2.0), ": keepalive\n\n");
    EXPECT_EQ(c->read_until("\n\n", 2.0), ": keepalive\n\n");
    // Nothing is broadcast from here on, so only a failing keepalive write can end the stream.
    c->close();
    EXPECT_TRUE(eventually([] { return client_count(DRIVE_TEST_LOCK, DRIVE_TEST_SSE_CLIENTS) == 0; }));
}

TEST_F(EventStream, UnencodableEventEndsThatStream) {
    TestEngine engine;
    auto c = open_stream(engine.port(), "/api/scan-stream");
    // JSON cannot carry a byte string, so Event::text() returns null and stream_events leaves its
    // loop without writing a frame.
    Json bad{{"type", "file_found"}, {"file", {{"data_bytes", byte_string(to_bytes("xyz"))}}}};
    broadcast_sse(bad);
    EXPECT_TRUE(c->closed_by_server());
    EXPECT_TRUE(eventually([] { return client_count(SCAN_LOCK, SSE_CLIENTS) == 0; }));
}

// A client that stops reading holds up no sender; once its queue passes the bound it is dropped
// (connection closed, list emptied) and the stream serves the next client as before.
TEST_F(EventStream, ClientThatDoesNotReadIsDroppedPastTheBound) {
    TestEngine engine;
    auto stalled = open_stream(engine.port(), "/api/scan-stream");  // never reads
    const std::string big(64 * 1024, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) broadcast_sse(Json{{"type", "progress"}, {"current_path", big}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // 12 MiB, far beyond socket buffers
    EXPECT_EQ(client_count(SCAN_LOCK, SSE_CLIENTS), 1u);  // under the bound: still there

    // The writer may already hold the 200 earlier events, and take_all_for sets the queue's weight
    // back to 0. This loop therefore sends 1025 events of over 65536 bytes each, enough by
    // themselves to pass the limit of 67108864.
    for (std::size_t sent = 0; sent <= QUEUE_LIMIT_BYTES; sent += big.size()) {
        broadcast_sse(Json{{"type", "progress"}, {"current_path", big}});
    }
    // The writer is stuck in a write at this point; the overflow action aborts the exchange, which
    // makes that write fail and lets the stream end.
    EXPECT_TRUE(stalled->closed_by_server(10.0));
    EXPECT_TRUE(eventually([] { return client_count(SCAN_LOCK, SSE_CLIENTS) == 0; }));
    auto next = open_stream(engine.port(), "/api/scan-stream");
    broadcast_sse(Json{{"type", "scan_complete"}, {"total_found", 0}});
    EXPECT_EQ(next->read_until("}\n\n"), "data: {\"type\": \"scan_complete\", \"total_found\": 0}\n\n");
}

}  // namespace
}  // namespace ravlen
