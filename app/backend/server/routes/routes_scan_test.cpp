// The scan routes that read and edit the state, through the engine's HTTP API.

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>

#include "server/jobs/disk_claims.h"
#include "server/jobs/drivetest_job.h"
#include "server/jobs/scan_job.h"
#include "server/jobs/state.h"
#include "server/testing/scan_test_util.h"

namespace ravlen {
namespace {
namespace fs = std::filesystem;
using testing::ScanWorld;
using testing::TempDir;
using testing::write_file;

void set_records(std::vector<FoundFile> records) {
    // Each record's position in this vector is the file_id that later requests name. The lock is
    // taken here, so a caller must not already hold SCAN_LOCK.
    std::lock_guard lock(SCAN_LOCK);
    SCAN_STATE.found_files = std::move(records);
}

FoundFile ntfs_record() {
    // The record claims 10000 bytes but carries only 20 of them as preview bytes, and its second
    // data run has null for a position. Answers must drop data_bytes and still keep the null.
    return FoundFile{{"filename", "big.bin"},
                     {"path", "/big.bin"},
                     {"size", 10000},
                     {"data_bytes", byte_string(Bytes(20, 'N'))},
                     {"data_runs", Json::array({Json::array({2, 100}), Json::array({1, nullptr})})},
                     {"recovery_method", "NTFS $MFT $FILE_NAME Attribute"}};
}

// Holds the deep follow-up of a folder scan (its lookup of the disk behind the folder) until
// released, so that the scan stays running with the walk's records in place. Declared after the
// ScanWorld, it lets the job go before the world waits for it.
class HeldFollowUp {
public:
    HeldFollowUp() {
        // The shared future is copied into the callback, which keeps it copyable and lets the
        // lookup run more than once. After the release, later lookups return at once with no path.
        detail::set_raw_path_lookup([released = released_.get_future().share()](const std::string&) {
            released.wait();
            return std::optional<std::string>();
        });
    }
    // An ASSERT that fails leaves the test early without reaching its own release() call, so the
    // destructor lets the job go as well.
    ~HeldFollowUp() { release(); }
    void release() {
        // A second set_value() on the same promise would throw, and a test that releases by hand
        // is followed by the destructor.
        if (std::exchange(released_once_, true)) return;
        released_.set_value();
    }

private:
    std::promise<void> released_;
    bool released_once_ = false;
};

// Puts the real disk lookup and drive tester back, and stops a drive test left running.
struct StubbedDisksAndTester {
    ~StubbedDisksAndTester() {
        {
            // The inner scope gives the lock back before the wait below, whose condition takes it
            // again on each check.
            std::lock_guard lock(DRIVE_TEST_LOCK);
            DRIVE_TEST_STATE.stop_requested = true;
            DRIVE_TEST_STATE.is_paused = false;
        }
        testing::eventually([] {
            std::lock_guard lock(DRIVE_TEST_LOCK);
            return !DRIVE_TEST_STATE.is_running;
        }, 10.0);
        detail::set_drive_tester({});
        detail::set_disk_lookup({});
    }
};

TEST(ScanRoutes, PingPauseAndStop) {
    ScanWorld world;
    // Comparing raw.body pins the exact text, including spacing and member order; comparing body
    // checks the parsed value alone.
    EXPECT_EQ(world.get("/api/ping").raw.body, R"({"status": "ok"})");
    EXPECT_EQ(world.post("/api/pause-scan", Json::object()).body, (Json{{"status", "success"}, {"is_paused", true}}));
    EXPECT_EQ(world.post("/api/pause-scan", Json::object()).body["is_paused"], false);
    // Pausing is a toggle: the calls give true, then false, and this third one pauses again. The
    // stop below therefore meets a paused state and has to clear is_paused as well as set
    // stop_requested.
    world.post("/api/pause-scan", Json::object());
    EXPECT_EQ(world.post("/api/stop-scan", Json::object()).raw.body, R"({"status": "success", "message": "Stop requested"})");
    std::lock_guard lock(SCAN_LOCK);
    EXPECT_TRUE(SCAN_STATE.stop_requested);
    EXPECT_FALSE(SCAN_STATE.is_paused);
}

TEST(ScanRoutes, ResultsAndSessionsNeverCarryPreviewBytes) {
    ScanWorld world;
    set_records({ntfs_record()});
    {
        std::lock_guard lock(SCAN_LOCK);
        SCAN_STATE.target_name = "Disk";
        SCAN_STATE.current_path = "/x";
        // 42.5 has an exact binary form, so it prints unchanged in the raw text below, and it
        // differs from the 100 that loading a session must set.
        SCAN_STATE.progress = 42.5;
    }
    const auto results = world.get("/api/results");
    EXPECT_EQ(results.raw.body,
              R"({"status": "success", "progress": 42.5, "is_running": false, "current_path": "/x", "target_name": "Disk", )"
              R"("total_found": 1, "files": [{"filename": "big.bin", "path": "/big.bin", "size": 10000, )"
              R"("data_runs": [[2, 100], [1, null]], "recovery_method": "NTFS $MFT $FILE_NAME Attribute"}]})");

    const double before = now_seconds();
    const auto exported = world.get("/api/export-session");
    const Json& session = exported.body["session"];
    EXPECT_EQ(exported.body["status"], "success");
    // A timestamp no earlier than the reading taken before the request shows that it is made at
    // export time.
    EXPECT_GE(session["timestamp"].get<double>(), before);
    EXPECT_EQ(session["target_name"], "Disk");
    EXPECT_EQ(session["total_found"], 1);
    EXPECT_EQ(session["files"], results.body["files"]);
    // Searching the raw text finds the key at any depth, not only in the file entries compared
    // above.
    EXPECT_EQ(exported.raw.body.find("data_bytes"), std::string::npos);

    // A session goes back in as it came and marks the state finished; the rest stays.
    {
        std::lock_guard lock(SCAN_LOCK);
        SCAN_STATE.found_files.clear();
        // The flag is set by hand with no job behind it, and the load is still accepted and resets
        // it. The refusal in the next test therefore needs a real job, not just this flag.
        SCAN_STATE.is_running = true;
        SCAN_STATE.is_paused = true;
    }
    const auto loaded = world.post("/api/load-session", Json{{"files", session["files"]}});
    EXPECT_EQ(loaded.raw.body, R"({"status": "success", "message": "Loaded 1 files from session!"})");
    const auto after = world.get("/api/results");
    EXPECT_EQ(after.body["progress"], 100);
    EXPECT_EQ(after.body["is_running"], false);
    EXPECT_EQ(after.body["files"], results.body["files"]);
    EXPECT_EQ(after.body["target_name"], "Disk");
    std::lock_guard lock(SCAN_LOCK);
    // is_paused was set before the load and is not part of what loading resets, so it must still
    // be true.
    EXPECT_TRUE(SCAN_STATE.is_paused);
}

TEST(ScanRoutes, LoadSessionWaitsForTheRunningScan) {
    ScanWorld world;
    TempDir dir;
    write_file(dir / "a.txt", "a");
    write_file(dir / "b.txt", "b");
    // The hook has to be in place before the scan starts, or the follow-up could run through
    // before anything holds it.
    HeldFollowUp follow_up;
    ASSERT_EQ(world.post("/api/start-scan", Json{{"target_path", dir.path().string()}, {"mode", "deep"}}).status, 200);
    // Two records mean the walk has listed both files while the follow-up is still held. Without
    // this wait the count checked after the refusal could still be changing.
    ASSERT_TRUE(testing::eventually([&] { return world.get("/api/results").body["total_found"] == 2; }, 10.0));

    // One record with a name no scanned file has: when the load succeeds at the end, the list must
    // equal this one entry, which shows that loading replaces the two scanned records and does not
    // append to them.
    const Json session{{"files", Json::array({Json{{"filename", "loaded.jpg"}}})}};
    const auto refused = world.post("/api/load-session", session);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body["status"], "error");
    EXPECT_EQ(refused.body["message"], "A scan is running. Stop it and wait for it to finish before loading a session.");
    const auto during = world.get("/api/results");
    EXPECT_EQ(during.body["total_found"], 2);
    EXPECT_EQ(during.body["is_running"], true);

    follow_up.release();
    // release() only lets the job continue. The load is accepted once the job has really ended, so
    // the test waits for that first.
    world.wait_idle();
    EXPECT_EQ(world.post("/api/load-session", session).status, 200);
    EXPECT_EQ(world.get("/api/results").body["files"], session["files"]);
}

// A drive test fills its disk's free space, where the deleted files lie that a scan or a recovery
// reads: neither may start on the disk of the other. Folders under "diskA" and "diskB" stand for
// two disks.
TEST(ScanRoutes, DriveTestsAndScansNeverShareADisk) {
    ScanWorld world;
    // Declared after the world and so destroyed before it: the drive test is stopped and the hooks
    // are put back while the engine is still up.
    StubbedDisksAndTester stubs;
    TempDir dir;
    for (const char* folder : {"diskA/scan", "diskA/test", "diskB/scan", "diskB/test"}) fs::create_directories(dir / folder);
    const auto on = [&](const std::string& folder) { return (dir / folder).string(); };
    // The match is on a part of the path, so the folder "diskA" itself and "diskA/test" below it
    // both give "A". The recovery record further down relies on the first form.
    detail::set_disk_lookup([](const std::string& path) -> std::string {
        if (path.find("/diskA") != std::string::npos) return "A";
        if (path.find("/diskB") != std::string::npos) return "B";
        return "";
    });
    // This tester writes nothing and ends only when asked to stop, so a drive test keeps its disk
    // for as long as the test needs.
    detail::set_drive_tester([](const detail::DriveTestCall& call) {
        while (!call.should_stop()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Json{{"status", "stopped"}};
    });
    const auto drive_test_running = [] {
        std::lock_guard lock(DRIVE_TEST_LOCK);
        return DRIVE_TEST_STATE.is_running;
    };
    const auto start_drive_test = [&](const std::string& folder) {
        return world.post("/api/drivetest/start", Json{{"target_dir", on(folder)}, {"claimed_bytes", 4096}});
    };
    // The stop route only asks for the end, so this waits until the job reports it. An ASSERT
    // inside a lambda leaves just the lambda, so the test body goes on after a failure here.
    const auto stop_drive_test = [&] {
        world.post("/api/drivetest/stop", Json::object());
        ASSERT_TRUE(testing::eventually([&] { return !drive_test_running(); }, 10.0));
    };
    const auto scan = [&](const std::string& folder) {
        return world.post("/api/start-scan", Json{{"target_path", on(folder)}, {"mode", "quick"}});
    };

    // A drive test on disk A: a scan or a recovery of disk A waits, disk B is free.
    ASSERT_EQ(start_drive_test("diskA/test").status, 200);
    const auto refused = scan("diskA/scan");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body["message"],
              "A drive test is writing to this disk: scanning it now would find test data instead of your deleted "
              "files. Stop the drive test or let it finish first.");
    EXPECT_EQ(scan("diskB/scan").status, 200);
    // The scan must be over before the records are replaced, since a running job works on the same
    // list.
    world.wait_idle();
    // The source lies on disk A and the destination on disk B, so the refusal below can come only
    // from the disk being read. The record is alone in the list and therefore has file_id 0.
    set_records({FoundFile{{"filename", "carved.jpg"}, {"source_path", on("diskA")}, {"data_bytes", byte_string(to_bytes("j"))}}});
    const std::string destination = on("diskB/out");
    EXPECT_EQ(world.post("/api/recover", Json{{"file_ids", {0}}, {"custom_path", destination}}).status, 409);
    // The refusal has to come before the recovery creates its output folder.
    EXPECT_FALSE(fs::exists(destination));
    stop_drive_test();
    // The drive test reporting that it no longer runs need not mean that its disk is free at that
    // very moment, so the start is repeated until it is accepted.
    EXPECT_TRUE(testing::eventually([&] { return scan("diskA/scan").status == 200; }));
    world.wait_idle();
    EXPECT_EQ(world.post("/api/recover", Json{{"file_ids", {0}}, {"custom_path", destination}}).status, 200);

    // A running scan of disk A: a drive test there is refused, one on disk B runs.
    HeldFollowUp follow_up;
    // The mode is "deep" here, unlike in the helper above, because only the held follow-up keeps a
    // scan of an empty folder running.
    ASSERT_EQ(world.post("/api/start-scan", Json{{"target_path", on("diskA/scan")}, {"mode", "deep"}}).status, 200);
    const auto busy = start_drive_test("diskA/test");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body["message"],
              "A scan is reading the disk that holds this folder, and a drive test would overwrite the deleted files "
              "on it. Wait until the scan has finished, or test a folder on another disk.");
    // A refused start must not leave the state marked as running.
    EXPECT_FALSE(drive_test_running());
    EXPECT_EQ(start_drive_test("diskB/test").status, 200);
    stop_drive_test();
    follow_up.release();
    world.wait_idle();
    EXPECT_TRUE(testing::eventually([&] { return start_drive_test("diskA/test").status == 200; }));
    stop_drive_test();
}

TEST(ScanRoutes, PreviewSourcesAndDumps) {
    ScanWorld world;
    TempDir dir;
    write_file(dir / "live.txt", std::string(300, 'L'));
    // The four records take file_ids 0 to 3 and cover the sources of a preview: stored bytes, a
    // file that exists, a path with no file behind it, and stored bytes that are empty.
    set_records({
        FoundFile{{"filename", "Song.MP3"}, {"data_bytes", byte_string(Bytes(20, 0x41))}},
        FoundFile{{"filename", "notes.txt"}, {"real_path", (dir / "live.txt").string()}},
        FoundFile{{"filename", "archive.zip"}, {"real_path", (dir / "missing.txt").string()}},
        FoundFile{{"filename", "photo.jpeg"}, {"data_bytes", byte_string({})}},
    });
    const auto line_count = [](const Json& answer) {
        const std::string dump = answer["hex_dump"];
        // Counts line breaks and adds one, because the last line of the dump has no break after
        // it.
        return std::count(dump.begin(), dump.end(), '\n') + 1;
    };

    const auto first = world.get("/api/preview");  // no file_id: record 0
    const std::string start =
        R"({"status": "success", "file": {"filename": "Song.MP3"}, "preview_type": "audio", "hex_dump": "00000000: 41 41)";
    // rfind with position 0 tests only the start of the text, so this is a prefix check. The
    // upper-case "MP3" must still give "audio", and the file object must not show data_bytes.
    EXPECT_EQ(first.raw.body.rfind(start, 0), 0u) << first.raw.body;
    EXPECT_EQ(first.body["file_id"], 0);
    EXPECT_EQ(line_count(first.body), 2);

    const auto live = world.get("/api/preview?file_id=1");
    EXPECT_EQ(live.body["preview_type"], "text");
    // At 16 bytes a line, the 300 bytes of the file would need 19 lines; 16 lines mean the dump
    // ends after 256 bytes.
    EXPECT_EQ(line_count(live.body), 16);
    EXPECT_EQ(live.body["file"], (Json{{"filename", "notes.txt"}, {"real_path", (dir / "live.txt").string()}}));

    // A missing file and empty stored bytes are not errors: both answer with a placeholder dump
    // that holds this text.
    for (const char* id : {"2", "3"}) {
        const auto placeholder = world.get(std::string("/api/preview?file_id=") + id);
        EXPECT_NE(placeholder.body["hex_dump"].get<std::string>().find("Vorlanthias Reco"), std::string::npos) << id;
    }
    // With no contents to look at in either record, the type follows from the name.
    EXPECT_EQ(world.get("/api/preview?file_id=2").body["preview_type"], "document");
    EXPECT_EQ(world.get("/api/preview?file_id=3").body["preview_type"], "image");

    // With four records, 4 is the first id past the end. The negative id and the one too large for
    // 64 bits must give the same 404 and not wrap round to an existing record.
    for (const char* id : {"4", "-1", "99999999999999999999999"}) {
        const auto missing = world.get(std::string("/api/preview?file_id=") + id);
        EXPECT_EQ(missing.status, 404) << id;
        EXPECT_EQ(missing.raw.body, R"({"status": "error", "message": "File not found"})");
    }
    // An id that is not a number gets no answer at all within two seconds. This needs a bare
    // connection, because world.get() throws when no answer comes.
    testing::Connection c(world.port());
    c.send(testing::request_text("GET", "/api/preview?file_id=abc", world.port()));
    EXPECT_FALSE(c.answer(2.0));
}

TEST(ScanRoutes, MediaStreams) {
    ScanWorld world;
    TempDir dir;
    std::string big(17u << 20, '\0');
    // Marks the start of each 4096-byte block with the low byte of its number, over 4352 blocks in
    // 17 MiB. The marks repeat every 256 blocks, so a piece moved by less than 1 MiB shows up in
    // the comparison.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
    write_file(dir / "big.mp4", big);
    write_file(dir / "small.wav", "RIFF....WAVE");
    set_records({
        FoundFile{{"filename", "track.mp3"}, {"data_bytes", byte_string(to_bytes("ID3 preview"))}},
        FoundFile{{"filename", "small.wav"}, {"real_path", (dir / "small.wav").string()}},
        FoundFile{{"filename", "big.mp4"}, {"real_path", (dir / "big.mp4").string()}},
        FoundFile{{"filename", "gone.xyz"}, {"real_path", (dir / "gone.xyz").string()}},
    });
    for (const std::string route : {"/api/audio-stream", "/api/preview-stream"}) {
        // The Origin sent here must come back in Access-Control-Allow-Origin; the 404 further down
        // gets the same Origin and must not return it.
        const auto preview = testing::fetch(world.port(), "GET", route + "?file_id=0", {{"Origin", "http://127.0.0.1:8080"}});
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->status, 200);
        EXPECT_EQ(preview->body, "ID3 preview");
        EXPECT_EQ(preview->header("Content-Type"), "audio/mpeg");
        EXPECT_EQ(preview->header("Accept-Ranges"), "none");
        EXPECT_EQ(preview->header("Access-Control-Allow-Origin"), "http://127.0.0.1:8080");

        const auto small = testing::fetch(world.port(), "GET", route + "?file_id=1");
        EXPECT_EQ(small->body, "RIFF....WAVE");
        EXPECT_EQ(small->header("Content-Type"), "audio/x-wav");

        const auto gone = testing::fetch(world.port(), "GET", route + "?file_id=3");
        // The record exists but its file does not: the answer is an empty 200, unlike the 404 for
        // an id without a record.
        EXPECT_EQ(gone->status, 200);
        EXPECT_EQ(gone->body, "");
        EXPECT_EQ(gone->header("Content-Type"), "application/octet-stream");

        const auto missing = testing::fetch(world.port(), "GET", route + "?file_id=4", {{"Origin", "http://127.0.0.1:8080"}});
        EXPECT_EQ(missing->status, 404);
        EXPECT_EQ(missing->body, "");
        EXPECT_EQ(missing->header("Content-Length"), "0");
        EXPECT_FALSE(missing->header("Access-Control-Allow-Origin"));
    }
    // A large file arrives whole, piece by piece.
    testing::Connection c(world.port());
    c.send(testing::request_text("GET", "/api/audio-stream?file_id=2", world.port()));
    // Allows 30 seconds for the 17 MiB body to arrive.
    const auto large = c.answer(30.0);
    ASSERT_TRUE(large);
    EXPECT_EQ(large->header("Content-Type"), "video/mp4");
    EXPECT_EQ(large->header("Content-Security-Policy"), "sandbox; default-src 'none'");
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing both 17 MiB bodies.
    EXPECT_TRUE(large->body == big);
}

// Recovered bytes are anybody's: only pictures, sound, video and PDF are served as what they are;
// a document or script goes as text or bare bytes, and no answer can run script, be sniffed into
// something else or be embedded by another site.
TEST(ScanRoutes, MediaStreamsAreInert) {
    ScanWorld world;
    // The position of a case is also its file_id, since the records are built in this order.
    // "Carved.HTM" checks that upper-case extensions count too.
    const std::pair<const char*, const char*> cases[] = {
        {"page.html", "text/plain; charset=utf-8"},
        {"Carved.HTM", "text/plain; charset=utf-8"},
        {"icon.svg", "text/plain; charset=utf-8"},
        {"run.js", "text/plain; charset=utf-8"},
        {"data.xml", "application/octet-stream"},
        {"thing.xhtml", "application/octet-stream"},
        {"blob.unknownext", "application/octet-stream"},
        {"photo.jpg", "image/jpeg"},
        {"clip.webm", "video/webm"},
        {"paper.pdf", "application/pdf"},
    };
    std::vector<FoundFile> records;
    for (const auto& [name, type] : cases) {
        // Every record holds the same script text, so the expected types can differ only through
        // the name. Even "photo.jpg" is served as image/jpeg with this content, which is why
        // nosniff matters.
        records.push_back(FoundFile{{"filename", name}, {"data_bytes", byte_string(to_bytes("<script>alert(1)</script>"))}});
    }
    set_records(std::move(records));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        for (const std::string route : {"/api/preview-stream", "/api/audio-stream"}) {
            const auto a = testing::fetch(world.port(), "GET", route + "?file_id=" + std::to_string(i));
            ASSERT_TRUE(a) << cases[i].first;
            EXPECT_EQ(a->status, 200) << cases[i].first;
            EXPECT_EQ(a->header("Content-Type"), cases[i].second) << cases[i].first;
            EXPECT_EQ(a->header("X-Content-Type-Options"), "nosniff") << cases[i].first;
            EXPECT_EQ(a->header("Content-Security-Policy"), "sandbox; default-src 'none'") << cases[i].first;
            EXPECT_EQ(a->header("Cross-Origin-Resource-Policy"), "same-origin") << cases[i].first;
            EXPECT_EQ(a->header("Cache-Control"), "no-store") << cases[i].first;
            // These requests send no Origin, so no cross-origin permission may appear in the
            // answer.
            EXPECT_FALSE(a->header("Access-Control-Allow-Origin")) << cases[i].first;
        }
    }
}

TEST(ScanRoutes, IgnoreListRoundTrip) {
    ScanWorld world;
    EXPECT_EQ(world.get("/api/ignore-list").raw.body,
              R"({"status": "success", "rules": {"path_substrings": [], "extensions": []}})");
    // Extensions are trimmed, lose their leading dots and become lower case: " .JPG " gives "jpg"
    // and "..log" gives "log", while the number 5 is dropped. Path parts are trimmed but keep
    // their case, so " Backups " gives "Backups".
    const auto saved = world.post("/api/ignore-list", Json{{"extensions", {" .JPG ", "..log", 5}}, {"path_substrings", {" Backups "}}});
    EXPECT_EQ(saved.raw.body,
              R"({"status": "success", "rules": {"path_substrings": ["Backups"], "extensions": ["jpg", "log"]}})");
    EXPECT_EQ(world.get("/api/ignore-list").body, saved.body);
    // ScanWorld points HOME at its own folder, so the rules are saved there and not in the home of
    // whoever runs the tests.
    EXPECT_TRUE(fs::exists(world.home() / ".ravlen_ipc" / "ignore_list.json"));

    testing::Connection c(world.port());
    // A string where a list belongs gets no answer, and the rules saved before must survive it.
    c.send(testing::request_text("POST", "/api/ignore-list", world.port(), {}, R"({"extensions": "jpg"})"));
    EXPECT_FALSE(c.answer(2.0));
    EXPECT_EQ(world.get("/api/ignore-list").body, saved.body);
}

TEST(ScanRoutes, DrivesCreateTheSampleImageOnce) {
    ScanWorld world;
    const fs::path sample = world.app() / "sample_recoverable.img";
    // The app folder is new for each ScanWorld, so an image found later can only come from the
    // listing.
    ASSERT_FALSE(fs::exists(sample));
    const auto drives = world.get("/api/drives");
    EXPECT_EQ(drives.body["status"], "success");
    EXPECT_TRUE(drives.body["drives"].is_array());
    ASSERT_TRUE(fs::exists(sample));
    EXPECT_EQ(fs::file_size(sample), 5u * 1024 * 1024);

    // A second listing keeps the file; the explicit request rewrites it.
    testing::write_file(sample, "changed");
    world.get("/api/drives");
    EXPECT_EQ(testing::read_file(sample), "changed");
    EXPECT_EQ(world.post("/api/create-sample-drive", Json::object()).raw.body,
              R"({"status": "success", "message": "Synthetic drive image generated!"})");
    EXPECT_EQ(fs::file_size(sample), 5u * 1024 * 1024);
}

}  // namespace
}  // namespace ravlen
