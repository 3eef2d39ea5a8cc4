// The drive-test routes and job through the engine's real HTTP API, with the tester replaced by
// scripted ones where a test needs to steer it, and the real full test once.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "core/json_text.h"
#include "drive_tester/drive_tester.h"
#include "server/jobs/drivetest_job.h"
#include "server/jobs/job_events.h"
#include "server/jobs/state.h"
#include "server/testing/server_test_util.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;
using detail::DriveTestCall;
using testing::Connection;
using testing::eventually;
using testing::request_text;
using testing::TestEngine;

// A new folder for one test, removed with its contents when the object goes out of scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable string of its own.
        std::string templ = (fs::temp_directory_path() / "ravlen_drivetest_XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken away the write permission, without which the contents could not be
        // removed. The error_code forms keep the destructor from throwing.
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(path_, ec);
    }
    std::string str() const { return path_.string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The drive-test event stream, one event at a time.
class EventReader {
public:
    // Reads past the response headers, so that next() starts at the first event. Tests create the
    // reader before they start a job, or they could miss its early events.
    explicit EventReader(std::uint16_t port) : connection_(port) {
        connection_.send(request_text("GET", "/api/drivetest-stream", port));
        connection_.read_until("\r\n\r\n");
    }
    // The next event, or null when none came within the time-out.
    Json next(double timeout = 5.0) {
        // One deadline covers the whole call: frames without data are skipped and do not extend
        // it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        for (;;) {
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return nullptr;
            const std::string frame = connection_.read_until("\n\n", left);
            const auto at = frame.find("data: ");
            // Cuts off the 6 characters of "data: " in front and the 2 line breaks at the end. For
            // "data: {}\n\n", 10 characters with at = 0, the length is 10 - 0 - 8 = 2, which
            // leaves "{}".
            if (at != std::string::npos) return parse_json_text(frame.substr(at + 6, frame.size() - at - 8));
        }
    }
    // The next event of this type, passing over others.
    Json next_of(const std::string& type, double timeout = 5.0) {
        // The time-out starts afresh for each event passed over, so the whole wait can be longer
        // than `timeout`.
        for (Json e = next(timeout); !e.is_null(); e = next(timeout)) {
            if (e["type"] == type) return e;
        }
        return nullptr;
    }

private:
    Connection connection_;
};

// A tester the test steers: it reports each call, then runs `body`.
struct ScriptedTester {
    // Guards `calls`, which the job's thread fills and the test's thread reads. `body` is not
    // guarded and has to be set before the job starts.
    std::mutex mutex;
    std::vector<DriveTestCall> calls;
    std::function<Json(const DriveTestCall&)> body = [](const DriveTestCall&) { return Json{{"status", "genuine"}}; };

    void install() {
        // The lambda keeps a pointer to this object, so a test must see its job end before the
        // tester goes out of scope.
        detail::set_drive_tester([this](const DriveTestCall& call) {
            {
                // Held only while the call is recorded: a body may block until the test steers it
                // on, and last() must work meanwhile.
                std::lock_guard lock(mutex);
                calls.push_back(call);
            }
            return body(call);
        });
    }
    // Needs at least one recorded call, so tests wait for an event of the job first. The copy can
    // be read without the lock.
    DriveTestCall last() {
        std::lock_guard lock(mutex);
        return calls.back();
    }
};

// A flag one thread raises and another waits for.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // A count that only grows, so an open() that comes before the wait is not lost.
    int opened = 0;
    void open() {
        {
            std::lock_guard lock(mutex);
            ++opened;
        }
        changed.notify_all();
    }
    void wait_for_count(int count) {
        std::unique_lock lock(mutex);
        // Gives up after 10 seconds and returns either way; a job that never gets there then shows
        // up in the checks that follow instead of hanging the program.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return opened >= count; });
    }
};

// Gives each test an engine of its own, while the drive-test state, the list of stream clients and
// the test hooks are shared by the whole process. SetUp and TearDown therefore bring these back to
// a known condition, and a test can rely on finding no job, no old stream and the real testers.
class DriveTestApi : public ::testing::Test {
protected:
    // Every test here waits for its own job to end, so no job runs now; other tests of this
    // program may have set the state by hand, and streams they opened go at the next event.
    void SetUp() override {
        {
            std::lock_guard lock(DRIVE_TEST_LOCK);
            DRIVE_TEST_STATE = DriveTestState{};
        }
        // An event makes the server write to its streams, which is when it finds out that a client
        // has gone. Waiting for an empty list keeps old clients out of the next test.
        broadcast_drivetest_sse(Json{{"type", "drain"}});
        ASSERT_TRUE(eventually([] {
            std::lock_guard lock(DRIVE_TEST_LOCK);
            return DRIVE_TEST_SSE_CLIENTS.empty();
        }));
    }
    void TearDown() override {
        {
            std::lock_guard lock(DRIVE_TEST_LOCK);
            // Ends a job that a failed test left behind: the scripted bodies loop until
            // should_stop, and a job still paused might not look at it.
            DRIVE_TEST_STATE.stop_requested = true;
            DRIVE_TEST_STATE.is_paused = false;
        }
        EXPECT_TRUE(eventually([] {
            std::lock_guard lock(DRIVE_TEST_LOCK);
            return !DRIVE_TEST_STATE.is_running;
        }, 20));
        // Only after the job has ended, since it may still be using the scripted tester. Both
        // hooks would otherwise carry over into the next test.
        detail::set_drive_tester({});
        detail::set_stall_watchdog_timing();
    }

    // Sends one request and parses the JSON answer. Without an answer it returns null and leaves
    // `status` as it was.
    Json call(const std::string& method, const std::string& target, const std::optional<Json>& body = std::nullopt,
              int* status = nullptr) {
        const auto answer = testing::fetch(engine.port(), method, target, {},
                                           body ? std::optional<std::string>(json_text(*body)) : std::nullopt);
        if (!answer) return nullptr;
        if (status) *status = answer->status;
        return parse_json_text(answer->body);
    }
    Json start(const Json& body, int* status = nullptr) { return call("POST", "/api/drivetest/start", body, status); }
    Json state() { return call("GET", "/api/drivetest-status"); }

    TestEngine engine;
};

TEST(DriveTestParsing, ByteCountsAndDriveLetters) {
    // The zeros come from different branches: "1e3", "4.0" and "12abc" contain a character that is
    // no digit, the 20 nines run into the overflow bound, 1e30 lies beyond the limit for
    // floating-point numbers, and true, null and the array are neither numbers nor strings.
    const std::vector<std::pair<Json, std::int64_t>> counts = {
        {123, 123},        {12.9, 12},  {-3.7, -3},       {" 42 ", 42},  {"+7", 7},
        {"-7", -7},        {"1e3", 0},  {"4.0", 0},       {"", 0},       {"  ", 0},
        {true, 0},         {nullptr, 0}, {Json::array(), 0}, {"99999999999999999999", 0},
        {1e30, 0},         {"12abc", 0},
    };
    for (const auto& [value, expected] : counts) EXPECT_EQ(detail::byte_count(value), expected) << value.dump();
    // The letter keeps its case, as "e:" shows, and text after the colon does not matter. A
    // network path has no letter, and ":" alone is too short.
    const std::vector<std::pair<std::string, std::string>> drives = {
        {"E:\\", "E:"}, {"e:", "e:"}, {"E:folder", "E:"}, {"\\\\server\\share\\x", ""},
        {"folder\\x", ""}, {"/media/usb", ""}, {":", ""}, {"", ""},
    };
    for (const auto& [path, drive] : drives) EXPECT_EQ(detail::windows_drive_letter(path), drive) << path;
    EXPECT_EQ(drive_part("E:\\"), "");  // no drive letters on this platform
}

// The device node of the whole disk that holds "/", from sysfs ("/dev/vda" and the like).
std::string system_disk_node() {
    // The device number of "/" names an entry below /sys/dev/block, a link to the device's own
    // folder. A partition's folder contains a file named "partition" and lies inside the folder of
    // its disk: 8:1 may lead to .../sda/sda1, whose parent gives /dev/sda.
    struct stat root {};
    ::stat("/", &root);
    std::error_code ec;
    std::filesystem::path node = std::filesystem::canonical(
        "/sys/dev/block/" + std::to_string(major(root.st_dev)) + ":" + std::to_string(minor(root.st_dev)), ec);
    if (std::filesystem::exists(node / "partition", ec)) node = node.parent_path();
    return "/dev/" + node.filename().string();
}

TEST_F(DriveTestApi, StartChecksRunInOrder) {
    TempDir dir;
    std::ofstream(dir.path() / "plain-file") << "x";
    const std::string phrase = RAW_CONFIRMATION_PHRASE;
    {
        std::lock_guard lock(DRIVE_TEST_LOCK);
        // Set by hand with no job behind it. It has to be cleared again below, or the table would
        // meet the 409 answer and TearDown would wait in vain.
        DRIVE_TEST_STATE.is_running = true;
    }
    int code = 0;
    // A running test answers before anything else is looked at.
    EXPECT_EQ(json_text(start(Json{{"method", "quick_raw"}}, &code)),
              R"({"status": "error", "message": "A drive test is already running."})");
    EXPECT_EQ(code, 409);
    {
        std::lock_guard lock(DRIVE_TEST_LOCK);
        DRIVE_TEST_STATE.is_running = false;
    }
    struct Case {
        Json body;
        int status;
        std::string message;
    };
    const std::string folder_message = "Choose a valid, existing folder on the drive you want to test.";
    const std::string root_disk = system_disk_node();
    const std::string claim_message = "Claimed capacity must be a positive number of bytes.";
    // Several rows break more than one rule, and the expected message shows which check comes
    // first. The empty object lacks both folder and capacity and gets the folder message;
    // "quick_raw" without a drive and with 0 bytes gets the drive message. "abc" and "1.5" are no
    // whole numbers, so byte_count turns them into 0.
    const std::vector<Case> cases = {
        {{{"method", "quick_raw"}, {"target_dir", "E:\\"}, {"claimed_bytes", 1000}, {"confirm_destructive", phrase}},
         400, "Choose a valid drive to test."},
        {{{"method", "quick_raw"}, {"claimed_bytes", 0}}, 400, "Choose a valid drive to test."},
        {Json::object(), 400, folder_message},
        {{{"target_dir", "   "}, {"claimed_bytes", 5}}, 400, folder_message},
        {{{"target_dir", "/nonexistent/ravlen"}, {"claimed_bytes", 5}}, 400, folder_message},
        {{{"target_dir", (dir.path() / "plain-file").string()}, {"claimed_bytes", 5}}, 400, folder_message},
        {{{"target_dir", dir.str()}}, 400, claim_message},
        {{{"target_dir", dir.str()}, {"claimed_bytes", 0}}, 400, claim_message},
        {{{"target_dir", dir.str()}, {"claimed_bytes", -5}}, 400, claim_message},
        {{{"target_dir", dir.str()}, {"claimed_bytes", "abc"}}, 400, claim_message},
        {{{"target_dir", dir.str()}, {"claimed_bytes", "1.5"}}, 400, claim_message},
        {{{"method", "probe_raw"}, {"target_dir", " "}}, 400, "Choose a block device to probe."},
        {{{"method", "probe_raw"}, {"target_dir", dir.str()}, {"confirm_destructive", phrase}}, 400,
         dir.str() + " is not a block device."},
        // The disk holding "/" is refused before anything opens it, whoever asks.
        {{{"method", "probe_raw"}, {"target_dir", root_disk}, {"confirm_destructive", phrase}}, 400,
         root_disk + " is the system disk."},
    };
    for (const Case& c : cases) {
        const Json answer = start(c.body, &code);
        EXPECT_EQ(code, c.status) << c.body.dump();
        EXPECT_EQ(answer, (Json{{"status", "error"}, {"message", c.message}})) << c.body.dump();
    }

    // A folder this process may not write into.
    TempDir locked;
    bool mounted = false;
    // Root passes access() whatever the permission bits say, so for root a read-only tmpfs is
    // mounted over the folder; another user just loses the write bit.
    if (::geteuid() == 0) {
        mounted = ::mount("none", locked.path().c_str(), "tmpfs", MS_RDONLY, nullptr) == 0;
    } else {
        fs::permissions(locked.path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    // Mounting can fail even for root, for example in a container without that privilege. The
    // check is then skipped, since the folder would be writable.
    if (::geteuid() != 0 || mounted) {
        EXPECT_EQ(start(Json{{"target_dir", locked.str()}, {"claimed_bytes", 5}}, &code),
                  (Json{{"status", "error"}, {"message", "No write permission for " + locked.str() + "."}}));
        EXPECT_EQ(code, 400);
    }
    // Must come before the TempDir goes, because a folder with something mounted on it cannot be
    // removed.
    if (mounted) ::umount2(locked.path().c_str(), MNT_DETACH);
    // None of the refused requests may leave the state claimed.
    EXPECT_FALSE(state()["is_running"].get<bool>());
}

TEST_F(DriveTestApi, AcceptedStartRunsTheFullTestWithTheRequestAsRead) {
    TempDir home;
    fs::create_directory(home.path() / "stick");
    const char* old_home = std::getenv("HOME");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.str().c_str(), 1);
    ScriptedTester tester;
    tester.install();
    EventReader events(engine.port());

    int code = 0;
    // The white space, the "~" and the numbers sent as strings check how the route reads its
    // fields: " 4096 " has to reach the tester as 4096 and the path as the folder below the new
    // HOME.
    const Json answer = start(Json{{"target_dir", "  ~/stick  "}, {"claimed_bytes", " 4096 "},
                                   {"max_test_bytes", "1000"}, {"method", "quick"}, {"verify_filler", false}},
                              &code);
    const std::string folder = home.str() + "/stick";
    EXPECT_EQ(code, 200);
    EXPECT_EQ(answer, (Json{{"status", "success"}, {"message", "Drive test started on " + folder}}));
    // Once "complete" has arrived the tester has been called, so last() has something to return.
    ASSERT_FALSE(events.next_of("complete").is_null());
    DriveTestCall seen = tester.last();
    EXPECT_EQ(seen.method, "full");  // anything but "quick_raw" is the full test
    EXPECT_EQ(seen.target, folder);
    EXPECT_EQ(seen.claimed_bytes, 4096);
    EXPECT_EQ(seen.max_test_bytes, 1000);
    EXPECT_TRUE(seen.verify_filler);  // always on, whatever the request says
    EXPECT_EQ(json_text(state()), R"({"status": "success", "is_running": false, "is_paused": false, "target_dir": ")" +
                                      folder + R"(", "claimed_bytes": 4096, "result": {"status": "genuine"}})");

    // A cap of 0, less, false, "" or null is no cap.
    for (const Json& no_cap : {Json(0), Json(-5), Json(false), Json(""), Json(nullptr), Json("0")}) {
        ASSERT_EQ(start(Json{{"target_dir", folder}, {"claimed_bytes", 10}, {"max_test_bytes", no_cap}})["status"],
                  "success");
        // The state is idle before this event is sent, so waiting for it lets the next round start
        // without a 409.
        ASSERT_FALSE(events.next_of("complete").is_null());
        EXPECT_FALSE(tester.last().max_test_bytes) << no_cap.dump();
    }
    ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(DriveTestApi, PauseTwiceThenStopAPausedTest) {
    // Pausing works whether or not a test runs.
    EXPECT_EQ(json_text(call("POST", "/api/drivetest/pause")), R"({"status": "success", "is_paused": true})");
    EXPECT_EQ(json_text(call("POST", "/api/drivetest/pause")), R"({"status": "success", "is_paused": false})");

    TempDir dir;
    ScriptedTester tester;
    Gate paused_seen;
    // Reports once, then runs until it is stopped, so the test decides how long the job lives.
    tester.body = [&](const DriveTestCall& c) {
        c.on_progress(Json{{"status", "writing"}});
        // As the testers do: wait while paused, and end at the next look after a stop.
        while (!c.should_stop()) {
            // Opens again on each pass while paused; the wait below asks for at least one, so the
            // extra openings do no harm.
            if (c.should_pause()) paused_seen.open();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Json{{"status", "stopped"}};
    };
    tester.install();
    EventReader events(engine.port());
    ASSERT_EQ(start(Json{{"target_dir", dir.str()}, {"claimed_bytes", 1000}})["status"], "success");
    // Starting cleared the flag, so three toggles give true, false, true and leave the test
    // paused.
    EXPECT_EQ(call("POST", "/api/drivetest/pause")["is_paused"], true);
    EXPECT_EQ(call("POST", "/api/drivetest/pause")["is_paused"], false);
    EXPECT_EQ(call("POST", "/api/drivetest/pause")["is_paused"], true);
    // Waits until the tester itself has seen the pause through should_pause, not just the route.
    paused_seen.wait_for_count(1);
    const Json during = state();
    EXPECT_TRUE(during["is_running"].get<bool>());
    EXPECT_TRUE(during["is_paused"].get<bool>());
    // Starting a test clears the previous result, and a new one is stored only at the end.
    EXPECT_TRUE(during["result"].is_null());

    EXPECT_EQ(json_text(call("POST", "/api/drivetest/stop")), R"({"status": "success", "message": "Stop requested"})");
    const Json complete = events.next_of("complete");
    EXPECT_EQ(complete["result"], (Json{{"status", "stopped"}}));
    const Json after = state();
    EXPECT_FALSE(after["is_running"].get<bool>());
    // run_drive_test_process does not touch is_paused, so the stop request has to clear it.
    EXPECT_FALSE(after["is_paused"].get<bool>());
}

TEST_F(DriveTestApi, ProgressEventsThenTheResultAfterTheStateIsStored) {
    TempDir dir;
    ScriptedTester tester;
    tester.body = [](const DriveTestCall& c) {
        c.on_progress(Json{{"checkpoint_index", 1}, {"status", "writing"}});
        c.on_progress(Json{{"checkpoint_index", 2}, {"status", "testing"}});
        return Json{{"status", "genuine"}, {"method", "full_sequential_verify"}};
    };
    tester.install();
    EventReader events(engine.port());
    ASSERT_EQ(start(Json{{"target_dir", dir.str()}, {"claimed_bytes", 1000}})["status"], "success");
    // Comparing the text also fixes the order of the keys: type and method first, then the
    // record's own.
    EXPECT_EQ(json_text(events.next()),
              R"({"type": "progress", "method": "full", "checkpoint_index": 1, "status": "writing"})");
    EXPECT_EQ(json_text(events.next()),
              R"({"type": "progress", "method": "full", "checkpoint_index": 2, "status": "testing"})");
    // Plain next() instead of next_of, so an unexpected event between the last progress and the
    // result would fail the test.
    const Json complete = events.next();
    EXPECT_EQ(json_text(complete),
              R"({"type": "complete", "result": {"status": "genuine", "method": "full_sequential_verify"}})");
    // The state was updated before the event went out.
    const Json now = state();
    EXPECT_FALSE(now["is_running"].get<bool>());
    EXPECT_EQ(now["result"], complete["result"]);
}

TEST_F(DriveTestApi, ATesterThatRaisesGivesTheJobErrorRecord) {
    TempDir dir;
    ScriptedTester tester;
    // The return type is spelled out because a lambda that only throws would be deduced as void.
    // The text of the exception must come back unchanged in the "error" field, beside the claimed
    // size from the request.
    tester.body = [](const DriveTestCall&) -> Json { throw std::runtime_error("[Errno 2] No such file or directory"); };
    tester.install();
    EventReader events(engine.port());
    ASSERT_EQ(start(Json{{"target_dir", dir.str()}, {"claimed_bytes", 5000}})["status"], "success");
    EXPECT_EQ(json_text(events.next_of("complete")["result"]),
              R"({"status": "error", "method": "full", "error": "[Errno 2] No such file or directory", )"
              R"("claimed_bytes": 5000, "tested_bytes": 0, "verified_bytes": 0, "real_capacity_estimate": null})");
    EXPECT_FALSE(state()["is_running"].get<bool>());
}

TEST_F(DriveTestApi, StallWarningsRepeatUntilProgressAndStayQuietWhilePaused) {
    // Polls every 50 ms, warns after 0.3 s of silence (0.2 s for the raw methods) and repeats
    // after 0.6 s. It must be set before the start, because the job copies the timing when it
    // begins.
    detail::set_stall_watchdog_timing({std::chrono::milliseconds(50), 0.3, 0.2, 0.6});
    TempDir dir;
    ScriptedTester tester;
    Gate go;
    tester.body = [&](const DriveTestCall& c) {
        c.on_progress(Json{{"step", 1}});
        // The silence under test: no record is sent between step 1 and the opening of the gate.
        go.wait_for_count(1);
        c.on_progress(Json{{"step", 2}});
        while (!c.should_stop()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Json{{"status", "stopped"}};
    };
    tester.install();
    EventReader events(engine.port());
    ASSERT_EQ(start(Json{{"target_dir", dir.str()}, {"claimed_bytes", 1000}})["status"], "success");

    const Json first = events.next_of("stall_warning");
    ASSERT_FALSE(first.is_null());
    // Taken from the event because it depends on timing. Fractions are cut off, so a silence of
    // 0.35 s is reported as 0.
    const std::int64_t seconds = first["stalled_for"];
    EXPECT_EQ(json_text(first),
              json_text(Json{{"type", "stall_warning"},
                             {"first", true},
                             {"stalled_for", seconds},
                             {"target_dir", dir.str()},
                             {"message", "\xE2\x8F\xB3 Still working \xE2\x80\x94 no update for " +
                                             std::to_string(seconds) + "s testing " + dir.str() +
                                             ". A slow, flaky, or sleeping external drive can pause here for a while "
                                             "on a single write/verify; it hasn't crashed. If this goes on for several "
                                             "minutes, the drive itself may be the problem \xE2\x80\x94 try Stop Test "
                                             "and reconnecting it."}}));
    // The same silence goes on, so this warning is no first notice and its message is null.
    const Json repeat = events.next_of("stall_warning");
    EXPECT_EQ(repeat["first"], false);
    EXPECT_TRUE(repeat["message"].is_null());

    go.open();  // progress again: the next warning is a first notice once more
    // next_of passes over stall warnings sent before the gate opened, so the warning read next
    // belongs to the new silence.
    EXPECT_EQ(events.next_of("progress")["step"], 2);
    const Json again = events.next_of("stall_warning");
    EXPECT_EQ(again["first"], true);
    EXPECT_TRUE(again["message"].is_string());

    ASSERT_EQ(call("POST", "/api/drivetest/pause")["is_paused"], true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a warning already on its way
    // Empties the stream of what was sent before the pause took hold, until 50 ms pass without an
    // event.
    while (!events.next(0.05).is_null()) {
    }
    // The wait is more than twice the repeat interval of 0.6 s, so a test that was not paused
    // would have warned in that time.
    EXPECT_TRUE(events.next(1.5).is_null());  // paused: silence is expected
    call("POST", "/api/drivetest/stop");
    // The body looks only at should_stop, so the stop ends it although the test was paused.
    EXPECT_EQ(events.next_of("complete")["result"]["status"], "stopped");
}

TEST_F(DriveTestApi, RealFullTestAndVolumeRoutes) {
    TempDir dir;
    EventReader events(engine.port());
    // No scripted tester is installed here, so this writes and verifies a real 2 MiB in the
    // temporary folder. The time-outs below are longer for that reason.
    ASSERT_EQ(start(Json{{"target_dir", dir.str()}, {"claimed_bytes", 2 * 1048576}})["status"], "success");
    Json progress = events.next_of("progress", 30);
    ASSERT_FALSE(progress.is_null());
    EXPECT_EQ(progress["method"], "full");
    EXPECT_TRUE(progress.contains("checkpoint_index"));
    const Json result = events.next_of("complete", 60)["result"];
    EXPECT_EQ(result["status"], "genuine");
    EXPECT_EQ(result["verified_bytes"], 2 * 1048576);
    EXPECT_TRUE(result["filler_verified"].get<bool>());
    // The test has to remove the files it filled the folder with.
    EXPECT_TRUE(fs::is_empty(dir.path()));

    int code = 0;
    // The total size is fixed and can be compared exactly. The free space changes with whatever
    // else runs on the machine, so it only has to be above 0.
    const VolumeSpace space = volume_space(dir.str());
    const Json suggested = call("GET", "/api/drivetest-suggest-capacity?target_dir=" + dir.str(), std::nullopt, &code);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(suggested["status"], "success");
    EXPECT_EQ(suggested["total_bytes"], space.total);
    EXPECT_GT(suggested["free_bytes"].get<std::int64_t>(), 0);
    EXPECT_EQ(call("GET", "/api/drivetest-suggest-capacity?target_dir=/nonexistent/ravlen", std::nullopt, &code),
              (Json{{"status", "error"}, {"message", "[Errno 2] No such file or directory: '/nonexistent/ravlen'"}}));
    EXPECT_EQ(code, 400);
    EXPECT_EQ(call("GET", "/api/drivetest-suggest-capacity", std::nullopt, &code)["status"], "error");
    EXPECT_EQ(code, 400);

    std::ofstream(dir.path() / "a.jpg") << "x";
    std::ofstream(dir.path() / ".hidden") << "x";
    // Makes three entries at the top level: a.jpg, .hidden and sub. The hidden file counts, while
    // "deeper" inside sub does not.
    fs::create_directories(dir.path() / "sub" / "deeper");
    const Json preview = call("GET", "/api/drivetest/raw-preview?target_dir=" + dir.str(), std::nullopt, &code);
    EXPECT_EQ(code, 200);
    // used_bytes is copied from the answer because other programs can change it; the comparison
    // covers the remaining values and the order of the keys.
    EXPECT_EQ(json_text(preview), json_text(Json{{"status", "success"},
                                                 {"used_bytes", preview["used_bytes"]},
                                                 {"total_bytes", space.total},
                                                 {"top_level_items", 3}}));
    // A path that cannot be listed still has a volume.
    EXPECT_TRUE(call("GET", "/api/drivetest/raw-preview?target_dir=" + dir.str() + "/a.jpg")["top_level_items"].is_null());
    EXPECT_EQ(call("GET", "/api/drivetest/raw-preview?target_dir=/nonexistent/ravlen", std::nullopt, &code)["status"],
              "error");
    EXPECT_EQ(code, 400);
}

}  // namespace
}  // namespace ravlen
