#include "server/lifecycle/lifecycle.h"

#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/jobs/state.h"
#include "server/lifecycle/access_token.h"
#include "server/testing/server_test_util.h"
#include "support/captured_log.h"

namespace ravlen {
namespace {

using testing::eventually;
using testing::exits;
using testing::fetch;
using testing::TestEngine;

using testing::CapturedLog;

// RAVLEN_TOKEN is taken when it can stand in a link, a cookie and a header as it is; otherwise, and
// without it, the token is 128 fresh random bits in hex.
TEST(AccessToken, ChosenFromTheEnvironmentOrRandom) {
    EXPECT_EQ(detail::choose_token("fixed-Token_1.2~"), "fixed-Token_1.2~");
    std::set<std::string> random;
    for (const char* value : {static_cast<const char*>(nullptr), "", "has space", "semi;colon", "x\n"}) {
        const std::string token = detail::choose_token(value);
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
        random.insert(token);
    }
    EXPECT_EQ(random.size(), 5u);
    EXPECT_FALSE(detail::usable_token(std::string(257, 'a')));
    EXPECT_TRUE(detail::usable_token(std::string(256, 'a')));
}

// The token file: the user's alone (0600 whatever the umask), replaced whole, never written
// through a link planted at its name; what it holds reads back, anything else reads as nothing.
TEST(AccessToken, TokenFile) {
    testing::TempDir dir;
    const std::filesystem::path path = dir / "state" / "engine_token";
    const mode_t old_mask = ::umask(0);
    write_token_file(path, "first");
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testing::read_file(path), "first\n");
    EXPECT_EQ(read_token_file(path), "first");

    testing::write_file(dir / "victim", "keep");
    std::filesystem::remove(path);
    std::filesystem::create_symlink(dir / "victim", path);
    write_token_file(path, "second");
    EXPECT_EQ(testing::read_file(dir / "victim"), "keep");
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_token_file(path), "second");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);  // no leftovers

    for (const std::string& text : {std::string(), std::string("\n"), std::string("two words\n"), std::string(300, 'a')}) {
        testing::write_file(dir / "other", text);
        EXPECT_EQ(read_token_file(dir / "other"), std::nullopt) << text;
    }
    EXPECT_EQ(read_token_file(dir / "missing"), std::nullopt);
    EXPECT_EQ(page_link(8080, "abc"), "http://127.0.0.1:8080/?token=abc");
}

TEST(Lifecycle, HeartbeatCountsAndAnswers) {
    TestEngine engine;
    const double before = now_seconds();
    std::int64_t count_before = 0;
    {
        std::lock_guard lock(HEARTBEAT_LOCK);
        count_before = HEARTBEAT_COUNT;
    }
    for (int i = 0; i < 3; ++i) {
        const auto a = fetch(engine.port(), "POST", "/api/heartbeat", {}, "ignored");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, R"({"status": "ok"})");
    }
    std::lock_guard lock(HEARTBEAT_LOCK);
    EXPECT_EQ(HEARTBEAT_COUNT - count_before, 3);
    EXPECT_GE(LAST_HEARTBEAT_AT, before);
}

TEST(Lifecycle, ElevationRoutesOnANonElevatedEngine) {
    const int exits_before = exits().calls;
    TestEngine engine;
    auto a = fetch(engine.port(), "GET", "/api/admin-status");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, R"({"status": "success", "is_elevated": false})");
    a = fetch(engine.port(), "POST", "/api/relaunch-elevated");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body.rfind(R"({"status": "info", "message": "Right-click \"Ravlen Recovery Pro.exe\" on your)", 0), 0u)
        << a->body;
    EXPECT_NE(a->body.find("automatically \\u2014 raw testing"), std::string::npos);
    EXPECT_EQ(exits().calls - exits_before, 0);
}

TEST(Lifecycle, ShutdownAnswersThenEndsTheProcess) {
    const int exits_before = exits().calls;
    TestEngine engine;
    const auto a = fetch(engine.port(), "POST", "/api/shutdown");  // no body: no reason
    const double answered = now_seconds();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, R"({"status": "success"})");
    EXPECT_EQ(exits().calls - exits_before, 0);  // not before the delay
    {
        std::lock_guard lock(SCAN_LOCK);
        EXPECT_TRUE(SCAN_STATE.stop_requested);
    }
    ASSERT_TRUE(eventually([&] { return exits().calls == exits_before + 1; }));
    EXPECT_EQ(exits().status, 0);
    EXPECT_GE(exits().at - answered, 0.25);
}

TEST(Lifecycle, TakeoverRefusedWhileBusyOtherShutdownsNot) {
    const int exits_before = exits().calls;
    TestEngine engine;
    const auto port = engine.port();
    const std::string takeover = R"({"reason": "takeover"})";
    for (int which = 0; which < 2; ++which) {
        {
            std::lock_guard lock(SCAN_LOCK);
            SCAN_STATE.is_running = which == 0;
        }
        {
            std::lock_guard lock(DRIVE_TEST_LOCK);
            DRIVE_TEST_STATE.is_running = which == 1;
        }
        const auto a = fetch(port, "POST", "/api/shutdown", {{"Content-Type", "application/json"}}, takeover);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 409);
        EXPECT_EQ(a->body, R"({"status": "error", "message": "Busy: a scan or drive test is running."})");
    }
    // A body that is JSON but no object is a route error: no answer, nothing ends.
    testing::Connection c(port);
    c.send(testing::request_text("POST", "/api/shutdown", port, {}, "[\"takeover\"]"));
    EXPECT_FALSE(c.answer(1.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(exits().calls - exits_before, 0);
    // Any other reason ends the engine even while busy.
    const auto a = fetch(port, "POST", "/api/shutdown", {}, R"({"reason": "user"})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(eventually([&] { return exits().calls == exits_before + 1; }));
}

// A second instance finds the port taken by a non-elevated engine: it attaches, printing one line,
// and serves nothing; the first engine keeps the port.
// The instance that attaches prints the page's link with the token that the serving one keeps in
// the user's token file.
TEST(Lifecycle, SecondInstanceAttaches) {
    const int exits_before = exits().calls;
    testing::TempDir home;
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    write_token_file(token_file_path(), "serving-token");
    TestEngine first;
    CapturedLog log;
    start_server(first.port());
    const std::string port = std::to_string(first.port());
    EXPECT_EQ(log.snapshot(),
              (std::vector<std::string>{"[*] Another Ravlen backend already serves port " + port +
                                            "; this window will attach to it.",
                                        "[*] Its page: http://127.0.0.1:" + port + "/?token=serving-token"}));
    if (old_home) {
        ::setenv("HOME", saved_home.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    const auto a = fetch(first.port(), "GET", "/api/admin-status");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(try_port_takeover("127.0.0.1", first.port()), nullptr);
    EXPECT_EQ(exits().calls - exits_before, 0);  // the occupant was never asked to end
}

TEST(Lifecycle, WatchdogEndsTheEngineWithoutHeartbeats) {
    testing::install_exit_recorder();
    const int exits_before = exits().calls;
    CapturedLog log;
    {
        std::lock_guard lock(HEARTBEAT_LOCK);
        LAST_HEARTBEAT_AT = now_seconds();
    }
    {
        std::lock_guard lock(SCAN_LOCK);
        SCAN_STATE.stop_requested = false;
    }
    WatchdogTiming timing;
    timing.tick = std::chrono::milliseconds(20);
    timing.grace_period = 0.1;
    timing.timeout = 0.3;
    timing.exit_delay = std::chrono::milliseconds(50);
    std::thread watchdog([&] { heartbeat_watchdog(timing); });
    // Heartbeats keep it alive well past the time-out...
    for (int i = 0; i < 40; ++i) {
        {
            std::lock_guard lock(HEARTBEAT_LOCK);
            LAST_HEARTBEAT_AT = now_seconds();
            ++HEARTBEAT_COUNT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(exits().calls - exits_before, 0);
    // ...then silence ends it.
    watchdog.join();
    EXPECT_EQ(exits().calls - exits_before, 1);
    EXPECT_EQ(exits().status, 0);
    {
        std::lock_guard lock(SCAN_LOCK);
        EXPECT_TRUE(SCAN_STATE.stop_requested);
    }
    const auto lines = log.snapshot();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "[*] No heartbeat from the app window for a while \xE2\x80\x94 shutting engine down.");
    const std::regex status(R"(\[heartbeat-watchdog\] count=\d+ last_seen=\d+\.\ds ago uptime=\d+s)");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], status)) << lines[i];
}

}  // namespace
}  // namespace ravlen
