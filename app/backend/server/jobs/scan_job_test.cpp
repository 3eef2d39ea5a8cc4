// Folder scans through the engine's HTTP API: start, events, rules, pause, stop, stalls, refusals.

#include "server/jobs/scan_job.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "server/jobs/state.h"
#include "server/testing/scan_test_util.h"

namespace ravlen {
namespace {
namespace fs = std::filesystem;
using testing::of_type;
using testing::ScanStream;
using testing::ScanWorld;
using testing::TempDir;
using testing::write_file;

// The UTF-8 bytes of U+2014, spelled as escapes so that the expected texts don't depend on the
// encoding of this source file.
const std::string EM_DASH = "\xE2\x80\x94";

// Keyed by the path inside the target. Two events with one path would collapse into a single
// entry, so callers check the number of events separately.
std::map<std::string, Json> by_path(const std::vector<Json>& file_events) {
    std::map<std::string, Json> out;
    for (const Json& e : file_events) out[e["file"]["path"]] = e["file"];
    return out;
}

// A sector map of 100 equal cells: 0 before anything is read, 1 once the scan is complete.
std::vector<int> all(int value) { return std::vector<int>(100, value); }

// Runs a quick scan over a tree in which the entries probe different rules, then checks the events
// in order of arrival: the scope notice, the found files, the walk's progress and the closing
// pair. The counts are worked out from the tree, so adding an entry to it changes 840, 13 or 10
// below.
TEST(FolderScan, RecordsRulesAndEvents) {
    ScanWorld world;
    TempDir t;
    const fs::path root = t / "target";
    write_file(root / "a.txt", "12345");
    write_file(root / "~$lock.docx", "x");
    write_file(root / "._meta", "x");
    write_file(root / "photo.JPG", "jpg");
    write_file(root / ".Trash" / "loose.txt", "x");
    write_file(root / ".Trash" / "A" / "C" / "c.txt", "x");
    write_file(root / ".Trash" / "B" / "b.txt", "x");
    write_file(root / ".Trashes" / "x.txt", "x");
    write_file(root / "Old.trash" / "kept.txt", "x");
    write_file(root / "cache.tmp" / "inner.txt", "x");
    write_file(root / "node_modules" / "m.js", "x");
    write_file(root / "Build" / "out.o", "x");
    write_file(root / "private" / "secret.txt", "x");
    write_file(root / "notes.log", "x");
    // The walk must not follow this link: doing so would report kept.txt a second time under /link
    // and make 14 records. The dangling link below it is still recorded, as a file of size 0.
    fs::create_directory_symlink(root / "Old.trash", root / "link");
    fs::create_symlink(root / "nowhere", root / "broken");
    // The substring is given in capitals while the folder is "private", so the match has to ignore
    // case. The extension is given without its dot.
    world.post("/api/ignore-list", Json{{"path_substrings", {"PRIVATE"}}, {"extensions", {"log"}}});

    const std::vector<Json> events = world.scan(root.string(), "quick");
    ASSERT_FALSE(events.empty());
    const Json& scope = events.front();
    // The target has 14 direct entries, counting links and those that are later ignored, and 14 *
    // 60 = 840. This event goes out before the walk and is the one progress event here without
    // total_estimate.
    EXPECT_EQ(scope, (Json{{"type", "progress"},
                           {"progress", 0},
                           {"current_path", "Identifying scope of " + root.string() + " (~840 items estimated)..."},
                           {"found_count", 0},
                           {"scanned_files_count", 0},
                           {"sector_map", all(0)}}));

    const auto files = of_type(events, "file_found");
    // Ten files and three folders inside .Trash. Nothing is reported from .Trashes, node_modules,
    // Build or private, nor is notes.log, the link, or an ordinary folder such as Old.trash.
    ASSERT_EQ(files.size(), 13u);
    // The total is the length of the list just after the record was appended, so a run of 1, 2, 3
    // without gaps shows that no record went unannounced and that events keep the list's order.
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i]["total"], i + 1);
    const auto records = by_path(files);
    // Checks one record in full. The ASSERT leaves only this lambda, which is enough to keep at()
    // from throwing on a path that was not reported; the remaining calls still run.
    const auto expect = [&](const std::string& path, bool dir, bool deleted, const std::string& category, int size) {
        ASSERT_TRUE(records.count(path)) << path;
        const Json& r = records.at(path);
        std::vector<std::string> keys;
        for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
        // Compared as a sequence, so the order of the keys counts as well as their names, and an
        // extra key that should have been hidden from the event fails here.
        EXPECT_EQ(keys, (std::vector<std::string>{"filename", "path", "real_path", "size", "is_dir", "is_deleted", "health",
                                                  "category", "recovery_method"}));
        // The leading slash is cut off first: joining root with an absolute path would discard
        // root and yield the path alone.
        EXPECT_EQ(r["real_path"], (root / path.substr(1)).string());
        EXPECT_EQ(r["filename"], fs::path(path).filename().string());
        EXPECT_EQ(r["is_dir"], dir) << path;
        EXPECT_EQ(r["is_deleted"], deleted) << path;
        EXPECT_EQ(r["health"], deleted ? "100% Recoverable" : "Intact File") << path;
        EXPECT_EQ(r["category"], category) << path;
        EXPECT_EQ(r["size"], size) << path;
        EXPECT_EQ(r["recovery_method"], "Directory Metadata + Trash Scan");
    };
    expect("/a.txt", false, false, "Documents", 5);
    expect("/~$lock.docx", false, true, "Documents", 1);
    expect("/._meta", false, true, "Documents", 1);
    expect("/photo.JPG", false, false, "Images", 3);
    expect("/broken", false, false, "Documents", 0);
    expect("/.Trash/loose.txt", false, true, "Documents", 1);
    expect("/.Trash/A/C/c.txt", false, true, "Documents", 1);
    expect("/.Trash/B/b.txt", false, true, "Documents", 1);
    // A name that merely ends in .trash does not make a trash folder, so its content counts as
    // intact. In the next line the .tmp ending of the parent folder does mark the file inside it
    // as deleted.
    expect("/Old.trash/kept.txt", false, false, "Documents", 1);
    expect("/cache.tmp/inner.txt", false, true, "Documents", 1);
    // Folders get a record of their own only below a trash folder. The trash folder itself has
    // none, and neither does cache.tmp.
    for (const char* folder : {"/.Trash/A", "/.Trash/B", "/.Trash/A/C"}) expect(folder, true, true, "Folder", 0);

    const auto progress = of_type(events, "progress");
    const Json& complete = progress.back();
    // Found and examined differ because the three trash folders are records but not examined
    // files: 10 + 3 = 13. The closing event also replaces the estimate of 840 with the real count
    // of 10.
    EXPECT_EQ(complete, (Json{{"type", "progress"},
                              {"progress", 100},
                              {"current_path", "Scan complete " + EM_DASH + " 10 items examined."},
                              {"found_count", 13},
                              {"scanned_files_count", 10},
                              {"total_estimate", 10},
                              {"sector_map", all(1)}}));
    // The bounds leave out the scope notice at the front, which has no estimate, and the closing
    // event at the end, which alone may reach 100.
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) {  // walk steps
        EXPECT_TRUE(progress[i].contains("total_estimate"));
        EXPECT_EQ(progress[i]["total_estimate"], 840);
        EXPECT_LE(progress[i]["progress"].get<double>(), 99.0);
    }
    EXPECT_EQ(progress[1]["progress"], 0.1);  // the first file always reports: 1 / 840
    EXPECT_EQ(of_type(events, "scan_complete"), std::vector<Json>{(Json{{"type", "scan_complete"}, {"total_found", 13}})});
    EXPECT_EQ(events.back()["type"], "scan_complete");
    EXPECT_TRUE(of_type(events, "error").empty());

    const auto results = world.get("/api/results").body;
    EXPECT_EQ(results["progress"], 100);
    EXPECT_EQ(results["is_running"], false);
    EXPECT_EQ(results["target_name"], "Test Drive");
    EXPECT_EQ(results["total_found"], 13);
    // The stored current_path stays on a real item after the scan, since the closing text goes out
    // in the event only. Cutting off root's length turns it into a key of the records.
    EXPECT_TRUE(records.count(results["current_path"].get<std::string>().substr(root.string().size())));
}

// The estimate is 60 per direct entry with a floor of 200: 0 entries and 3 entries (180) both give
// 200, while 10 give 600. The scans are deep, yet the last progress event must still be the walk's
// closing one with the true count.
TEST(FolderScan, EstimateFromTheTargetsEntries) {
    ScanWorld world;
    for (const auto& [entries, estimate] : {std::pair{0, "200"}, std::pair{3, "200"}, std::pair{10, "600"}}) {
        TempDir t;
        for (int i = 0; i < entries; ++i) write_file(t / ("f" + std::to_string(i)), "");
        const auto events = world.scan(t.path().string(), "deep");
        EXPECT_EQ(events.front()["current_path"],
                  "Identifying scope of " + t.path().string() + " (~" + estimate + " items estimated)...");
        EXPECT_EQ(of_type(events, "progress").back()["current_path"],
                  "Scan complete " + EM_DASH + " " + std::to_string(entries) + " items examined.");
    }
}

TEST(FolderScan, EstimateRefinementAndThousands) {
    // The threshold is 85 % of the estimate, here 170. One file short of it nothing changes; at
    // 170 the result is 170 / 0.85 + 200 = 400, and from there the next step comes at 340.
    EXPECT_EQ(detail::_refine_estimate(200, 169), 200);
    EXPECT_EQ(detail::_refine_estimate(200, 170), 400);
    EXPECT_EQ(detail::_refine_estimate(400, 340), 600);
    EXPECT_EQ(detail::thousands(0), "0");
    EXPECT_EQ(detail::thousands(999), "999");
    EXPECT_EQ(detail::thousands(1000), "1,000");
    EXPECT_EQ(detail::thousands(1234567), "1,234,567");
    EXPECT_EQ(detail::sector_cell(0), 0);
    EXPECT_EQ(detail::sector_cell(42.9), 42);
    // Without the cap, 100 % would index one past the last of the 100 cells.
    EXPECT_EQ(detail::sector_cell(100), 99);
}

// Takes two deep scans of one folder through a pause: the first is stopped while paused, the
// second resumed. The 3000 files give the walk enough to do that the pause request arrives before
// it ends.
TEST(FolderScan, PauseStallsResumeAndStop) {
    ScanWorld world;
    TempDir t;
    for (int i = 0; i < 3000; ++i) write_file(t / "many" / ("file" + std::to_string(i) + ".txt"), "");
    // Counts how often the deep follow-up asks for a raw path. Returning none ends the follow-up
    // there, so no disk is read. It is atomic because the job runs on a thread of its own.
    std::atomic<int> lookups{0};
    detail::set_raw_path_lookup([&](const std::string&) {
        ++lookups;
        return std::nullopt;
    });
    ScanStream stream(world.port());
    ASSERT_EQ(world.post("/api/start-scan", Json{{"target_path", t.path().string()}, {"mode", "deep"}}).status, 200);
    // Discards events of other types. An empty result means that the stream gave nothing more,
    // which the callers' ASSERT turns into a failure instead of an endless loop.
    const auto next_of = [&](const std::string& type) {
        for (;;) {
            auto e = stream.next();
            if (!e || (*e)["type"] == type) return e;
        }
    };
    ASSERT_TRUE(next_of("file_found"));
    EXPECT_EQ(world.post("/api/pause-scan", Json::object()).body["is_paused"], true);

    // Paused on one file: the watchdog explains the silence, naming that file.
    std::optional<Json> stall;
    // Skips whatever was sent before the pause took hold. The default "" covers events that carry
    // no current_path, such as file_found.
    while ((stall = stream.next()) && !stall->value("current_path", "").starts_with("\xE2\x8F\xB3")) {
    }
    ASSERT_TRUE(stall);
    // Read while the walk stands still, so it names the very file the watchdog saw.
    const std::string paused_on = world.get("/api/results").body["current_path"];
    EXPECT_EQ((*stall)["current_path"], "\xE2\x8F\xB3 Still working " + EM_DASH + " no update for 1s on: " + paused_on +
                                            ". Large network drives, iCloud-backed folders, or bundled packages "
                                            "(.photoslibrary, .app, etc.) can pause here for a while; it hasn't crashed.");
    EXPECT_FALSE(stall->contains("total_estimate"));
    const std::int64_t found_when_paused = world.get("/api/results").body["total_found"];
    EXPECT_EQ((*stall)["found_count"], found_when_paused);
    // The pause must really hold the walk: the count may not move during this wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(world.get("/api/results").body["total_found"], found_when_paused);

    // One notice per stall.
    EXPECT_FALSE(stream.next(1.0));

    // Stop while paused: the walk ends early, still reports, and no raw pass follows.
    world.post("/api/stop-scan", Json::object());
    const std::vector<Json> rest = stream.until_complete();
    const auto progress = of_type(rest, "progress");
    ASSERT_FALSE(progress.empty());
    const std::string text = progress.back()["current_path"];
    const std::int64_t examined = progress.back()["scanned_files_count"];
    // Proves that the stop cut the walk short; with all 3000 examined, the checks below would say
    // nothing about stopping.
    EXPECT_LT(examined, 3000);
    EXPECT_EQ(text, "Scan complete " + EM_DASH + " " + detail::thousands(examined) + " items examined.");
    // Found equals examined here because the folder "many" gets no record and its files are all
    // plain ones.
    EXPECT_EQ(rest.back(), (Json{{"type", "scan_complete"}, {"total_found", examined}}));
    // The final event is sent before the job counts as finished, and a start in between would be
    // refused. Waiting also makes sure that a late lookup would have been counted.
    world.wait_idle();
    EXPECT_EQ(lookups, 0);

    // Paused and resumed: the walk goes on to its end and the deep follow-up runs.
    ASSERT_EQ(world.post("/api/start-scan", Json{{"target_path", t.path().string()}, {"mode", "deep"}}).status, 200);
    ASSERT_TRUE(next_of("file_found"));
    EXPECT_EQ(world.post("/api/pause-scan", Json::object()).body["is_paused"], true);
    while ((stall = stream.next()) && !stall->value("current_path", "").starts_with("\xE2\x8F\xB3")) {
    }
    ASSERT_TRUE(stall);
    EXPECT_EQ(world.post("/api/pause-scan", Json::object()).body["is_paused"], false);
    const auto finished = of_type(stream.until_complete(), "progress");
    ASSERT_FALSE(finished.empty());
    EXPECT_EQ(finished.back()["scanned_files_count"], 3000);
    world.wait_idle();
    EXPECT_EQ(lookups, 1);
}

// Holds a job inside its follow-up, so the second start meets a running job regardless of timing.
// No mode is sent in the first request; reaching the lookup at all shows that the default is deep.
TEST(FolderScan, SecondStartWhileRunningIsRefused) {
    ScanWorld world;
    TempDir t;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> in_follow_up{false};
    detail::set_raw_path_lookup([&](const std::string&) -> std::optional<std::string> {
        in_follow_up = true;
        // Blocks the job's thread until the test sets the promise.
        released.wait();
        return std::nullopt;
    });
    ScanStream stream(world.port());
    ASSERT_EQ(world.post("/api/start-scan", Json{{"target_path", t.path().string()}}).status, 200);
    ASSERT_TRUE(testing::eventually([&] { return in_follow_up.load(); }));
    const auto refused = world.post("/api/start-scan", Json{{"target_path", t.path().string()}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.raw.body, R"({"status": "error", "message": "A scan is already running."})");
    release.set_value();
    // The refused request must leave no trace in the stream: one job ran, so one final event
    // arrives.
    EXPECT_EQ(of_type(stream.until_complete(), "scan_complete").size(), 1u);
    world.wait_idle();
    // The lookup refers to locals of this test, so it is taken out once the job is idle. The quick
    // scan that follows shows that a new start is accepted again.
    detail::set_raw_path_lookup({});
    EXPECT_EQ(world.post("/api/start-scan", Json{{"target_path", t.path().string()}, {"mode", "quick"}}).status, 200);
}

TEST(FolderScan, StartDefaults) {
    ScanWorld world;
    // Nothing at the path: the sample image is scanned under the name sent (missing here, so the
    // job reports the failure and still completes).
    ScanStream stream(world.port());
    const auto started = world.post("/api/start-scan", Json{{"target_path", "/no/such/path"}, {"mode", "fast"}});
    EXPECT_EQ(started.raw.body, R"({"status": "success", "message": "Scan started on Unknown Drive"})");
    const auto events = stream.until_complete();
    world.wait_idle();
    const std::string sample = (world.app() / "sample_recoverable.img").string();
    EXPECT_EQ(of_type(events, "error"),
              std::vector<Json>{(Json{{"type", "error"}, {"message", "Scan Error: [Errno 2] No such file or directory: '" + sample + "'"}})});
    EXPECT_EQ(events.back(), (Json{{"type", "scan_complete"}, {"total_found", 0}}));
    // The job's thread writes SCAN_STATE under this lock. Declared last, the guard is released
    // before the stream and the world are torn down.
    std::lock_guard lock(SCAN_LOCK);
    EXPECT_EQ(SCAN_STATE.target_path, sample);
    EXPECT_EQ(SCAN_STATE.target_name, "Unknown Drive");
}

// Refusals need a user whom the system can refuse; root is never refused. Run directly when not
// root; as root, in a child process running as the unprivileged user "nobody".
void check_refusals() {
    ScanWorld world;
    TempDir t;
    ::chmod(t.path().c_str(), 0755);
    fs::create_directories(t / "locked");
    ::chmod((t / "locked").c_str(), 0);
    auto events = world.scan((t / "locked").string(), "deep");
    // The comparison covers the whole stream: a refused target sends no scope notice or other
    // progress, and the deep mode adds no second error.
    EXPECT_EQ(events, (std::vector<Json>{
                          Json{{"type", "error"},
                               {"message", "\xF0\x9F\x94\x92 The OS is blocking access to this drive (permission denied). "
                                           "Try running Ravlen Recovery Pro with elevated/root privileges."}},
                          Json{{"type", "scan_complete"}, {"total_found", 0}}}));

    write_file(t / "locked.img", "data");
    ::chmod((t / "locked.img").c_str(), 0);
    events = world.scan((t / "locked.img").string(), "quick");
    ASSERT_EQ(events.size(), 2u);
    const std::string message = events[0].value("message", "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The text after it is left open except for the command checked next.
    EXPECT_EQ(message.rfind("\xF0\x9F\x94\x92 Access Denied: reading the raw device '" + (t / "locked.img").string() +
                                "' directly (not through a mounted volume) needs administrator privileges",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("from Terminal:\n\xF0\x9F\x91\x89  sudo \""), std::string::npos) << message;
    EXPECT_EQ(events[1]["type"], "scan_complete");

    // A subfolder that cannot be listed is passed over without a word.
    write_file(t / "open" / "ok.txt", "x");
    // Created before the folder is closed, as it could not be written afterwards. It must be
    // missing from the total, which leaves ok.txt as the single record.
    write_file(t / "open" / "closed" / "hidden.txt", "x");
    ::chmod((t / "open" / "closed").c_str(), 0);
    events = world.scan((t / "open").string(), "quick");
    EXPECT_TRUE(of_type(events, "error").empty());
    EXPECT_EQ(events.back()["total_found"], 1);
}

TEST(FolderScan, RefusedListingsAndDevices) {
    if (!testing::running_as_root()) {
        check_refusals();
        return;
    }
    // The child replaces itself with a fresh run of this test program instead of going on in the
    // copy, because a fork carries over only the calling thread.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to go first: once the user id is dropped, the process no longer has the
        // right to change its group. Leaving through _exit skips the exit handlers inherited from
        // the parent.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::setenv("RAVLEN_TEST_UNPRIVILEGED", "1", 1);
        const char* args[] = {"/proc/self/exe", "--gtest_filter=FolderScan.UnprivilegedRefusals", nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(args));
        ::_exit(4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 3 means that the identity could not be changed and 4 that the program could not be started
    // again. Both say nothing about the scan, so the test is skipped; another non-zero code is a
    // real failure.
    if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4) GTEST_SKIP() << "cannot run a child as nobody here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the refusal checks failed in the unprivileged child";
}

TEST(FolderScan, UnprivilegedRefusals) {
    // The variable is set only in the forked child, so an ordinary run of the whole suite skips
    // this test.
    if (!std::getenv("RAVLEN_TEST_UNPRIVILEGED")) GTEST_SKIP() << "runs inside RefusedListingsAndDevices' child";
    check_refusals();
}

// Calls the job directly on the test's thread, since the start request would swap a missing path
// for the sample image. The stream is opened first so that it catches the events, which are read
// after the job has returned.
TEST(FolderScan, MissingImageFailsToOpen) {
    ScanWorld world;
    ScanStream stream(world.port());
    run_scan_process("/no/such/image.img", "Gone", "deep");
    const auto events = stream.until_complete();
    EXPECT_EQ(events, (std::vector<Json>{
                          Json{{"type", "error"}, {"message", "Scan Error: [Errno 2] No such file or directory: '/no/such/image.img'"}},
                          Json{{"type", "scan_complete"}, {"total_found", 0}}}));
}

}  // namespace
}  // namespace ravlen
