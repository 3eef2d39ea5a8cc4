// Scans of images and devices through the engine's HTTP API, and recovery of what they found,
// checked against The Sleuth Kit on the committed filesystem images.

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/text.h"
#include "device_scanner/device_scanner.h"
#include "fat_family/fat_family.h"
#include "server/jobs/scan_job.h"
#include "server/jobs/state.h"
#include "server/testing/scan_test_util.h"
#include "support/fs_oracle.h"

namespace ravlen {
namespace {
namespace fs = std::filesystem;
using testing::of_type;
using testing::ScanWorld;
using testing::TempDir;

// Lists the keys in the order the record holds them, so comparing the result with a fixed list
// also checks the order of the fields.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Every progress event, at every call of the pipeline; no stall notices.
void report_every_step() {
    ScanTiming timing;
    // With no minimum gap between progress events the tests can compare whole lists of them; with
    // a gap, the events sent would depend on how fast the scan ran.
    timing.progress_interval = 0;
    timing.stall_warning_seconds = 600;
    timing.pause_poll = std::chrono::milliseconds(20);
    set_scan_timing(timing);
}

// Returns the path of the sample image inside the world's application folder. The request has to
// come first, because the path is put together without a check that the file is there.
std::string sample_image(const ScanWorld& world) {
    world.get("/api/drives");  // creates it
    return (world.app() / "sample_recoverable.img").string();
}

// Fields of a record read from a FAT directory, in the order they are sent. Both the quick scan
// and the first six records of the deep scan are held to this list.
const std::vector<std::string> FAT_EVENT_KEYS{"filename", "path",     "size",           "is_dir",     "is_deleted",
                                              "health",   "start_cluster", "byte_offset", "modified",
                                              "recovery_method", "source_path"};

TEST(ImageScan, QuickScanOfTheSampleImage) {
    ScanWorld world;
    report_every_step();
    const std::string image = sample_image(world);
    const auto events = world.scan(image, "quick", "Sample");
    const auto files = of_type(events, "file_found");
    // ASSERT rather than EXPECT: with another number of files the checks below would only add
    // noise.
    ASSERT_EQ(files.size(), 6u);
    for (const Json& e : files) {
        EXPECT_EQ(keys_of(e["file"]), FAT_EVENT_KEYS);
        EXPECT_EQ(e["file"]["source_path"], image);
        EXPECT_EQ(e["file"]["is_deleted"], true);
    }
    // A quick scan of an image sends no progress events, even with the interval at 0.
    EXPECT_TRUE(of_type(events, "progress").empty());
    // The whole object is compared, so an additional key in the final event would fail here too.
    EXPECT_EQ(events.back(), (Json{{"type", "scan_complete"}, {"total_found", 6}}));
    const auto results = world.get("/api/results").body;
    EXPECT_EQ(results["progress"], 100);
    EXPECT_EQ(results["current_path"], image);
    // The stored results are checked apart from the events: neither the raw bytes of a file nor a
    // category may show up in what the page fetches.
    for (const Json& r : results["files"]) {
        EXPECT_FALSE(r.contains("data_bytes"));
        EXPECT_FALSE(r.contains("category"));
    }
}

TEST(ImageScan, DeepScanOfTheSampleImage) {
    ScanWorld world;
    report_every_step();
    const std::string image = sample_image(world);
    const auto events = world.scan(image, "deep", "Sample");
    const auto files = of_type(events, "file_found");
    // The deep scan first reports the six files that the quick scan finds and then those carved
    // from the raw sectors, so there must be more than six and the index tells the two kinds
    // apart.
    ASSERT_GT(files.size(), 6u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Json& f = files[i]["file"];
        EXPECT_FALSE(f.contains("data_bytes"));
        if (i < 6) {
            EXPECT_EQ(keys_of(f), FAT_EVENT_KEYS);
        } else {
            EXPECT_EQ(keys_of(f), (std::vector<std::string>{"filename", "path", "size", "is_dir", "is_deleted", "health",
                                                            "confidence", "byte_offset", "source_path", "category",
                                                            "recovery_method"}));
            // rfind with start position 0 can match only at the beginning, so a result of 0 means
            // that the text starts with this prefix.
            EXPECT_EQ(f["recovery_method"].get<std::string>().rfind("Sector Carver (", 0), 0u);
        }
    }
    // The raw pass reports after each 1 MiB (0x100000 bytes). The sample takes five such steps, so
    // each is worth 20%.
    std::vector<std::string> texts;
    for (const Json& p : of_type(events, "progress")) texts.push_back(p["current_path"]);
    EXPECT_EQ(texts, (std::vector<std::string>{"Scanning Sector Offset 0x100000 (20%)", "Scanning Sector Offset 0x200000 (40%)",
                                               "Scanning Sector Offset 0x300000 (60%)", "Scanning Sector Offset 0x400000 (80%)",
                                               "Scanning Sector Offset 0x500000 (100%)"}));
    const Json last = of_type(events, "progress").back();
    EXPECT_EQ(last["progress"], 100);
    // For an image both counters carry the same number, the files found so far.
    EXPECT_EQ(last["found_count"], last["scanned_files_count"]);
    // The map has 100 cells, 0 to 99. A step marks the cell of its percentage, so 20% marks cell
    // 20, while 100% would be one past the end and marks cell 99. The value 1 stands for a pass
    // that has found files.
    std::vector<int> map(100, 0);
    for (int cell : {20, 40, 60, 80, 99}) map[cell] = 1;
    EXPECT_EQ(last["sector_map"], map);
    EXPECT_EQ(of_type(events, "scan_complete").size(), 1u);
    EXPECT_EQ(events.back()["total_found"], files.size());
}

// The page parses one event per frame: every event, the records of a deep scan included, is one
// "data: " frame in the engine's JSON layout, and the records come with their running total.
TEST(ImageScan, EveryEventIsOneFrameInTheEngineLayout) {
    ScanWorld world;
    report_every_step();
    const std::string image = sample_image(world);
    // The stream is opened and its response headers are read before the scan starts, so that the
    // first events cannot be missed.
    testing::Connection stream(world.port());
    stream.send(testing::request_text("GET", "/api/scan-stream", world.port()));
    stream.read_until("\r\n\r\n");
    ASSERT_EQ(world.post("/api/start-scan", Json{{"target_path", image}, {"mode", "deep"}}).status, 200);
    std::int64_t records = 0;
    for (;;) {
        const std::string frame = stream.read_until("\n\n", 30.0);
        ASSERT_EQ(frame.rfind("data: {", 0), 0u) << frame;
        // The first line break must be the one that ends the frame. A raw line break inside the
        // JSON would be found earlier and split the event for the page.
        ASSERT_EQ(frame.find("\n"), frame.size() - 2) << frame;
        // Cuts off the 6 characters of "data: " in front and the 2 line breaks at the end, 8 in
        // all: a frame of 50 characters has a body of 42.
        const std::string body = frame.substr(6, frame.size() - 8);
        const Json event = parse_json_text(body);
        // Parsing the body and writing it again must give the same bytes, which pins spacing,
        // escapes and key order, not just the values.
        EXPECT_EQ(json_text(event), body);
        if (event["type"] == "file_found") {
            // The count is raised before the comparison, so the first record must carry total 1
            // and there may be no gap or repeat.
            EXPECT_EQ(event["total"], ++records);
        }
        if (event["type"] == "scan_complete") break;
    }
    EXPECT_GT(records, 6);
    // The loop ends at the event, which is not yet the end of the job, so the test waits for the
    // job before the stream and the world are destroyed.
    world.wait_idle();
}

TEST(ImageScan, CellsOfARawPassThatFindsNothingAreMarkedApart) {
    ScanWorld world;
    report_every_step();
    TempDir t;
    // 3u << 20 is 3,145,728 zero bytes, three steps of 1 MiB, with no file system and nothing to
    // carve.
    testing::write_file(t / "blank.img", std::string(3u << 20, '\0'));
    const auto events = world.scan((t / "blank.img").string(), "deep");
    const auto progress = of_type(events, "progress");
    ASSERT_EQ(progress.size(), 3u);
    std::vector<int> map(100, 0);
    // One third and two thirds round down to cells 33 and 66, and the end of the image is held to
    // cell 99. The value 2 marks steps of a pass without finds, where the sample image gives 1.
    for (int cell : {33, 66, 99}) map[cell] = 2;
    EXPECT_EQ(progress.back()["sector_map"], map);
    EXPECT_EQ(progress.back()["current_path"], "Scanning Sector Offset 0x300000 (100%)");
    EXPECT_EQ(events.back()["total_found"], 0);
}

TEST(ImageScan, DeepFollowUpOfAFolderReadsTheDiskBehindIt) {
    ScanWorld world;
    report_every_step();
    const std::string image = sample_image(world);
    TempDir t;
    testing::write_file(t / "kept.txt", "x");
    std::atomic<int> lookups{0};
    // Stands in for finding the disk behind a folder and answers with the sample image, so the
    // test needs no real device. It counts its calls and checks that it is asked about the scanned
    // folder.
    detail::set_raw_path_lookup([&](const std::string& folder) -> std::optional<std::string> {
        ++lookups;
        EXPECT_EQ(folder, t.path().string());
        return image;
    });
    world.scan(t.path().string(), "quick");
    // A quick scan of a folder stays with the folder and does not ask for the disk.
    EXPECT_EQ(lookups, 0);

    const auto events = world.scan(t.path().string(), "deep");
    EXPECT_EQ(lookups, 1);
    const auto files = of_type(events, "file_found");
    // At least eight: kept.txt from the folder, the sample's six deleted files and one or more
    // carved ones.
    ASSERT_GT(files.size(), 7u);
    // The folder is walked before the disk is read, so its file comes first.
    EXPECT_EQ(files[0]["file"]["filename"], "kept.txt");
    for (std::size_t i = 1; i < files.size(); ++i) {
        // Records from the disk name the disk as their source, not the folder the user chose;
        // recovery must read from there.
        EXPECT_EQ(files[i]["file"]["source_path"], image);
        EXPECT_FALSE(files[i]["file"].contains("data_bytes"));
    }
    const auto progress = of_type(events, "progress");
    const Json& last = progress.back();
    const std::size_t total = files.size();
    // The size is in units of 10^9 bytes with two decimals: 5 MiB is 5,242,880 bytes, or 0.0052,
    // shown as 0.01. The escapes are the UTF-8 bytes of the symbol and the dash. The total
    // includes kept.txt.
    EXPECT_EQ(last["current_path"], "\xF0\x9F\x94\xAC Deep sector scan \xE2\x80\x94 0.01 GB scanned (100%), " +
                                        std::to_string(total) + " file(s) found so far");
    EXPECT_EQ(last["found_count"], total);
    EXPECT_EQ(last["scanned_files_count"], total);
    // The last five progress events belong to the raw pass, so the fifth from the end is its first
    // step: 1 MiB, or 0.001, shown as 0.00. The count at that point is taken from the event
    // itself, since this test does not fix it.
    EXPECT_EQ(progress[progress.size() - 5]["current_path"],
              "\xF0\x9F\x94\xAC Deep sector scan \xE2\x80\x94 0.00 GB scanned (20%), " +
                  progress[progress.size() - 5]["found_count"].dump() + " file(s) found so far");
    // The walk filled every cell; the raw pass found files, so its cells stay 1.
    EXPECT_EQ(last["sector_map"], std::vector<int>(100, 1));
    EXPECT_EQ(events.back()["total_found"], total);
}

// ---- real filesystem images ------------------------------------------------------------------

struct Recovered {
    // HTTP status of the recover request. With anything but 200 the name and content stay empty.
    int status = 0;
    std::string name;     // the one file written
    std::string content;
};

// Recovers one record into a folder of its own.
Recovered recover_one(const ScanWorld& world, std::size_t id, const fs::path& out) {
    // The folder is not created here; the server has to do it, or the listing below throws. It
    // must be a new folder for each call: with several files in it, the one listed last would win,
    // and the order of a listing is not defined.
    const auto answer = world.post("/api/recover", Json{{"file_ids", {id}}, {"custom_path", out.string()}});
    Recovered r;
    r.status = answer.status;
    if (answer.status != 200) return r;
    for (const auto& e : fs::directory_iterator(out)) {
        r.name = e.path().filename().string();
        r.content = testing::read_file(e.path());
    }
    return r;
}

// The fixture scripts' file content: numbered lines tagged with `tag`, cut at `bytes`.
std::string script_content(const std::string& tag, std::size_t bytes) {
    // Adds whole lines until there are enough bytes and then cuts the last one. The number has a
    // fixed width of 9 digits, so with the tag "big" each line is 36 bytes, and 300,000 bytes take
    // 8,334 lines (300,024 bytes) less the last 24. Zero bytes give an empty string.
    std::string out;
    char number[16];
    for (int i = 1; out.size() < bytes; ++i) {
        std::snprintf(number, sizeof number, "%09d", i);
        out += tag + " line " + number + " of the test data\n";
    }
    out.resize(bytes);
    return out;
}

// Appends of content(tag{i}, bytes) for i = 1..count, as the scripts grow fragmented files.
std::string script_appends(const std::string& tag, std::size_t bytes, int count) {
    std::string out;
    for (int i = 1; i <= count; ++i) out += script_content(tag + std::to_string(i), bytes);
    return out;
}

struct WrittenFile {
    std::string path;  // as the script named it, from the volume's root
    std::string content;
    // Must agree with the record's is_deleted for the record to count as this file.
    bool deleted = false;
};

// What make_fat_images.sh wrote and what is still there to recover: every live file, and the
// deleted files whose clusters nothing was written over (hole.bin and dfrag_x.bin were).
std::vector<WrittenFile> fat_script_files(std::size_t cl) {
    std::vector<WrittenFile> files;
    // The tag of the content is the last part of the path, so /docs/readme.md holds lines that
    // start with "readme.md". Two files with different names therefore differ from the first line
    // on.
    const auto put = [&](const std::string& path, std::size_t bytes, bool deleted = false) {
        files.push_back({path, script_content(path.substr(path.rfind('/') + 1), bytes), deleted});
    };
    put("/ONE.BIN", 1);
    put("/sector.bin", 512);
    put("/A long file name with spaces.txt", 3000);
    // Sizes built from cl follow the image: this file is 2,577 bytes with cl 512 and 10,257 with
    // cl 2048. The odd 17 bytes check that the end of the last cluster is cut off.
    put("/multi.bin", cl * 5 + 17);
    put("/docs/readme.md", 300);
    put("/docs/deeper/deepest/nested.txt", cl * 3 + 100);
    // The literals are split because a hex escape takes in all hex digits that follow it: without
    // the split, the letters c and d after an escape would become part of its value.
    put("/\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 Folder/r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", 700);
    put("/\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 Folder/\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC "
        "\xCF\x8C\xCE\xBD\xCE\xBF\xCE\xBC\xCE\xB1 \xCE\xB1\xCF\x81\xCF\x87\xCE\xB5\xCE\xAF\xCE\xBF\xCF\x85 \xCE\xBC\xCE\xB5 "
        "\xCF\x80\xCE\xBF\xCE\xBB\xCE\xBB\xCE\xAC \xCE\xB3\xCF\x81\xCE\xAC\xCE\xBC\xCE\xBC\xCE\xB1\xCF\x84\xCE\xB1.txt",
        1234);
    put("/frag_a.bin", cl * 2);
    put("/frag_c.bin", cl);
    put("/fragmented.bin", cl * 7 + 5);
    put("/dfrag_y.bin", cl);
    // Three bytes short of five times cl, so the size in the record, not the end of a cluster,
    // must decide where the content stops.
    put("/deleted fragmented.bin", cl * 5 - 3, true);
    put("/deleted_small.txt", 100, true);
    put("/Deleted long name document.txt", cl * 4 + 1, true);
    put("/GONE.TXT", 600, true);
    put("/gone_folder/inside.txt", cl + 10, true);
    put("/gone_folder/sub/inner long name.txt", 222, true);
    return files;
}

// Needs no split literals, as no escape here is followed by a letter or digit that could be read
// as hex. The exFAT and NTFS lists share the name.
const std::string RESUME_JA = "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt";

// What make_exfat_ntfs_images.sh wrote to the exFAT image and is still there to recover.
std::vector<WrittenFile> exfat_script_files() {
    // Sizes are fixed numbers here and do not depend on a parameter as in the FAT list. The name
    // made of 196 letters and ".txt" is 200 characters long.
    return {{"/small.txt", "hello from exFAT\n"},
            {"/big.bin", script_content("big", 300000)},
            {"/docs/deeper/nested.txt", script_content("nested", 20000)},
            {"/docs/" + RESUME_JA, "r\xC3\xA9sum\xC3\xA9\n"},
            {"/docs/" + std::string(196, 'x') + ".txt", "long name\n"},
            {"/fragmented.bin", script_appends("fragment", 12288, 6)},
            {"/between.bin", script_appends("between", 8192, 6)},
            {"/spacer.bin", script_appends("spacer", 4096, 4)},
            {"/deleted_small.txt", "deleted small\n", true},
            {"/deleted_big.bin", script_content("deleted", 40000), true},
            {"/deleted_fragmented.bin", script_appends("gonefrag", 8192, 4), true},
            {"/gone_folder/inside.txt", script_content("inside", 12000), true},
            {"/gone_folder/sub/insub.txt", script_content("insub", 3000), true}};
}

// ... and to the NTFS image.
std::vector<WrittenFile> ntfs_script_files() {
    // One MiB of zeros with 8,192 bytes of text at offset 524,288. As many bytes are replaced as
    // are put in, so the length stays 1,048,576. Recovery has to return the stretches around the
    // text as zeros for the comparison to hold.
    std::string sparse(1 << 20, '\0');
    sparse.replace(512 * 1024, 8192, script_content("sparse", 8192));
    return {{"/small.txt", "hello from a resident file\n"},
            {"/" + std::string(196, 'n') + ".txt", "long name\n"},
            {"/big.bin", script_content("big", 300000)},
            {"/docs/deeper/nested.txt", script_content("nested", 20000)},
            {"/docs/" + RESUME_JA, "r\xC3\xA9sum\xC3\xA9\n"},
            {"/docs/A long file name with alias.txt", script_content("alias", 5000)},
            {"/fragmented.bin", script_appends("fragment", 12288, 6)},
            {"/between.bin", script_appends("between", 8192, 6)},
            {"/sparse.bin", sparse},
            {"/deleted_small.txt", "deleted resident\n", true},
            {"/deleted_big.bin", script_content("deleted", 40000), true},
            {"/gone_folder/inside.txt", script_content("inside", 12000), true}};
}

// The tags are given apart from the names here: /deleted_resident.txt, for one, holds 2,500 bytes
// of lines tagged "gone".
std::vector<WrittenFile> ntfs4k_script_files() {
    return {{"/resident_3000.txt", script_content("resident", 3000)},
            {"/tiny.txt", "tiny\n"},
            {"/outside.bin", script_content("outside", 50000)},
            {"/deleted_resident.txt", script_content("gone", 2500), true}};
}

// Splits at each slash and keeps empty parts: "/docs/readme.md" gives "", "docs" and "readme.md".
// The leading empty part does no harm, because both paths compared have it. An empty path gives
// one empty part.
std::vector<std::string> path_parts(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        parts.push_back(path.substr(start, slash - start));
    }
    parts.push_back(path.substr(start));
    return parts;
}

// Whether a record stands for a file the script wrote. NTFS records carry only the name as
// path; short FAT names compare without regard to case (mtools keeps a lower-case 8.3 name as
// upper case with case flags), and a deleted short name (of the file or of a folder on its
// path) has lost its first character.
bool names_written_file(const Json& record, const WrittenFile& file, bool ntfs) {
    // The name is compared exactly here, with case, and the folder plays no part, so names in an
    // NTFS list have to be unique.
    if (ntfs) return record["filename"] == file.path.substr(file.path.rfind('/') + 1);
    const std::vector<std::string> got = path_parts(to_lower(record["path"].get<std::string>()));
    const std::vector<std::string> want = path_parts(to_lower(file.path));
    // A different depth cannot be the same file, and the loop below indexes both lists by one
    // counter.
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        // For a deleted file a part may differ in its first byte alone: "_one.txt" matches
        // "gone.txt", but "_ones.txt" does not. Comparing from position 1 cannot run past the end,
        // because the lengths are equal by then and two empty parts have already passed as equal.
        if (!file.deleted || got[i].size() != want[i].size() || got[i].compare(1, std::string::npos, want[i], 1) != 0) {
            return false;
        }
    }
    return true;
}

// Checks one fixture in two directions. First each recoverable record is compared with what icat
// reads for the same file; then each file of the script's list must have a record and come back
// with its known content. The second pass catches files that the scan missed, which the first
// cannot see. A skip or a failed ASSERT returns from this function.
void scan_and_recover_everything(const std::string& fixture, const std::vector<WrittenFile>& written) {
    if (!test::tool_available("fls") || !test::tool_available("icat")) GTEST_SKIP() << "The Sleuth Kit is not installed";
    test::UnpackedImage image(test::fixture_path(fixture));
    ASSERT_TRUE(image.ok()) << fixture;
    ScanWorld world;
    report_every_step();
    const auto events = world.scan(image.path(), "quick", fixture);
    const Json results = world.get("/api/results").body;
    ASSERT_GT(results["total_found"].get<int>(), 0) << fixture;

    std::map<std::string, test::FlsEntry> by_path;
    for (const auto& e : test::fls_entries(image.path())) {
        // fls gives paths without the leading slash that the records have. Of several entries with
        // one path the first is kept.
        if (e.is_file() && !e.named_stream()) by_path.emplace("/" + e.base_path(), e);
    }
    const bool ntfs = fixture.rfind("ntfs", 0) == 0;  // NTFS records carry only the name as path
    TempDir out;
    int checked = 0;
    int deleted_checked = 0;
    // A record's position in the results list is also the id that the recover route takes.
    for (std::size_t id = 0; id < results["files"].size(); ++id) {
        const Json& record = results["files"][id];
        if (record["is_dir"] == true) continue;  // empty files too: they come back empty
        const std::string filename = record["filename"];
        // NTFS's own metadata files are no user's files (and $UpCase and $BadClus hold named
        // streams, which the records do not tell apart from the file's data).
        if (ntfs && filename.rfind("$", 0) == 0) continue;
        const test::FlsEntry* entry = nullptr;
        for (const auto& [path, e] : by_path) {
            // On NTFS the name alone decides, otherwise the full path. The loop binds by
            // reference, so entry points into by_path and stays valid after the loop.
            if (ntfs ? e.name() == filename : path == record["path"].get<std::string>()) entry = &e;
        }
        if (entry == nullptr || entry->reallocated) continue;  // reused clusters hold another file
        const auto expected = test::icat(image.path(), entry->address);
        // Has to hold before the bytes are read through the optional below.
        ASSERT_TRUE(expected) << filename;
        const Recovered got = recover_one(world, id, out / std::to_string(id));
        ASSERT_EQ(got.status, 200) << filename;
        // The one file in the folder could be a failure note instead of the content, so its name
        // is checked as well as the status.
        EXPECT_EQ(got.name.find(".RECOVERY_FAILED.txt"), std::string::npos) << fixture << ": " << filename;
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not hundreds of
        // thousands of bytes.
        EXPECT_TRUE(got.content == std::string(expected->begin(), expected->end()))
            << fixture << ": " << record["path"] << " (" << got.content.size() << " of " << expected->size() << " bytes)";
        ++checked;
        // Adds 1 for a deleted file and 0 for a live one.
        deleted_checked += record["is_deleted"] == true;
    }
    // Without these two checks the test would pass if the loop had skipped all records, or all the
    // deleted ones.
    EXPECT_GT(checked, 0) << fixture;
    EXPECT_GT(deleted_checked, 0) << fixture;

    // Every file the fixture script wrote and left recoverable is found and comes back whole.
    for (const WrittenFile& file : written) {
        std::optional<std::size_t> id;
        // Stops at the first record that matches.
        for (std::size_t i = 0; i < results["files"].size() && !id; ++i) {
            const Json& record = results["files"][i];
            if (record["is_dir"] != true && record["is_deleted"] == file.deleted && names_written_file(record, file, ntfs)) id = i;
        }
        ASSERT_TRUE(id) << fixture << ": no record of " << file.path;
        // The prefix keeps this folder apart from the one that the first pass may have filled for
        // the same id.
        const Recovered got = recover_one(world, *id, out / ("script" + std::to_string(*id)));
        EXPECT_EQ(got.status, 200) << file.path;
        EXPECT_TRUE(got.content == file.content)
            << fixture << ": " << file.path << " (" << got.content.size() << " of " << file.content.size() << " bytes)";
    }
}

// The number passed to fat_script_files must be the one the fixture was made with, since the
// expected file sizes are worked out from it.
TEST(ImageRecovery, Fat12) { scan_and_recover_everything("fat12.img.gz", fat_script_files(512)); }
TEST(ImageRecovery, Fat16) { scan_and_recover_everything("fat16.img.gz", fat_script_files(2048)); }
TEST(ImageRecovery, Fat32) { scan_and_recover_everything("fat32.img.gz", fat_script_files(512)); }
TEST(ImageRecovery, ExFat) { scan_and_recover_everything("exfat.img.gz", exfat_script_files()); }
TEST(ImageRecovery, Ntfs) { scan_and_recover_everything("ntfs.img.gz", ntfs_script_files()); }
TEST(ImageRecovery, Ntfs4kSectors) { scan_and_recover_everything("ntfs4k.img.gz", ntfs4k_script_files()); }

// A FAT file longer than 8,192 clusters comes back whole. Once the image is cut short through
// it, what is left of it comes back, kept, and the note and the summary say that it is partial.
TEST(ImageRecovery, LongChainsComeBackWholeAndCutImagesInPart) {
    if (!test::tool_available("mkfs.fat") || !test::tool_available("mcopy")) GTEST_SKIP() << "dosfstools and mtools needed";
    TempDir t;
    const std::string image = (t / "long.img").string();
    // The volume has one 512-byte sector per cluster, so the file fills 800 clusters more than
    // MAX_CLUSTERS_PER_CHAIN and puts 100 bytes into one further cluster.
    const std::string big = script_content("long", (MAX_CLUSTERS_PER_CHAIN + 800) * 512 + 100);
    testing::write_file(t / "long.bin", big);
    testing::write_file(t / "short.txt", "short file\n");
    // The size is given in blocks of 1,024 bytes, so the image has 16 MiB. At 512 bytes a cluster
    // that is somewhat under 32,768 clusters, a number FAT16 allows. short.txt is copied first so
    // that it lies ahead of long.bin and outlives the cut.
    ASSERT_TRUE(test::run_command("mkfs.fat -F 16 -s 1 -C '" + image + "' 16384 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i '" +
                                  image + "' '" + (t / "short.txt").string() + "' '" + (t / "long.bin").string() + "' ::/"));
    ScanWorld world;
    // The comma operator runs the scan to its end, drops its events and then fetches the results.
    const Json files = (world.scan(image, "quick"), world.get("/api/results").body["files"]);
    ASSERT_EQ(files.size(), 2u);
    const fs::path whole = t / "whole";
    auto answer = world.post("/api/recover", Json{{"file_ids", {0, 1}}, {"custom_path", whole.string()}});
    EXPECT_EQ(answer.body["message"], "Successfully recovered 2 of 2 files!");
    EXPECT_TRUE(testing::read_file(whole / "long.bin") == big);
    EXPECT_EQ(testing::read_file(whole / "short.txt"), "short file\n");

    // The order of the two records is not taken for granted.
    const Json& long_record = files[0]["filename"] == "long.bin" ? files[0] : files[1];
    // Leaves 12,288 bytes of long.bin, which is 24 clusters. The image is cut after the scan, and
    // the recovery below uses the same records again, so they still promise the full size.
    const std::int64_t cut_at = long_record["byte_offset"].get<std::int64_t>() + 3 * 4096;
    fs::resize_file(image, static_cast<std::uintmax_t>(cut_at));
    const fs::path cut = t / "cut";
    answer = world.post("/api/recover", Json{{"file_ids", {0, 1}}, {"custom_path", cut.string()}});
    // The partial file is not counted among the successes: 1 of 2 is short.txt.
    EXPECT_EQ(answer.body["message"], "Successfully recovered 1 of 2 files! 1 came back only in part \xE2\x80\x94 see "
                                      "the matching .RECOVERY_PARTIAL.txt note(s).");
    const std::string got = testing::read_file(cut / "long.bin");
    EXPECT_EQ(got, big.substr(0, 3 * 4096));
    EXPECT_EQ(testing::read_file(cut / "short.txt"), "short file\n");
    // The note gives the size from the record beside the 12,288 bytes written. The health is still
    // the one from the scan, made before the cut.
    EXPECT_EQ(testing::read_file(cut / "long.bin.RECOVERY_PARTIAL.txt"),
              "Ravlen Recovery could recover only part of the original bytes for this entry.\nFilename: long.bin\n"
              "Path: /long.bin\nReported size: " + std::to_string(big.size()) + " bytes\nRecovered: " +
                  std::to_string(got.size()) + " bytes; the rest could not be read\nHealth: Intact\n");
}

TEST(DeviceScan, LoopDeviceScanRecoveryAndTheSameDiskRefusal) {
    if (!testing::running_as_root()) GTEST_SKIP() << "loop devices need root";
    if (!test::tool_available("icat")) GTEST_SKIP() << "The Sleuth Kit is not installed";
    test::UnpackedImage image(test::fixture_path("exfat.img.gz"));
    ASSERT_TRUE(image.ok());
    // Locals are destroyed in reverse order, so the loop device goes before the image it is
    // attached to, and the mount made further down goes before both.
    testing::LoopDevice loop(image.path());
    if (!loop.ok()) GTEST_SKIP() << "no loop device available";
    ScanWorld world;
    report_every_step();
    world.scan(loop.path(), "quick", "USB stick");
    const Json files = world.get("/api/results").body["files"];

    std::map<std::string, test::FlsEntry> by_path;
    // fls and icat read the image file while the scan reads the loop device; both show the same
    // bytes.
    for (const auto& e : test::fls_entries(image.path())) by_path.emplace("/" + e.base_path(), e);
    TempDir out;
    int deleted = 0;
    for (std::size_t id = 0; id < files.size(); ++id) {
        const Json& record = files[id];
        if (record["is_deleted"] != true || record["is_dir"] == true || record["size"] == 0) continue;
        EXPECT_EQ(record["source_path"], loop.path());
        const auto entry = by_path.find(record["path"].get<std::string>());
        // Unlike in the image tests, a record without an fls entry is a failure here, not a reason
        // to go on.
        ASSERT_NE(entry, by_path.end()) << record["path"];
        const auto expected = test::icat(image.path(), entry->second.address);
        const Recovered got = recover_one(world, id, out / std::to_string(id));
        // The optional is tested first, so a failed icat fails the check without being read.
        EXPECT_TRUE(expected && got.content == std::string(expected->begin(), expected->end())) << record["path"];
        ++deleted;
    }
    EXPECT_GE(deleted, 3);

    // The scanned stick mounted: a destination on it would overwrite what is still to be found.
    if (!test::tool_available("mount.exfat-fuse")) GTEST_SKIP() << "exfat-fuse is not installed";
    TempDir mnt;
    testing::Mount mount({"mount.exfat-fuse", loop.path(), mnt.path().string()}, mnt.path());
    if (!mount.ok()) GTEST_SKIP() << "cannot mount through FUSE here";
    // The destination is a path below the mount point and has nothing in common with the path of
    // the scanned device, so comparing paths as text would not find the conflict.
    const auto refused = world.post("/api/recover", Json{{"file_ids", {0}}, {"custom_path", (mnt / "recovered").string()}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.raw.body,
              R"({"status": "error", "message": "Refusing to save recovered files inside the same folder/drive you just )"
              R"(scanned. Writing there risks overwriting other not-yet-recovered deleted data before you get to it \u2014 )"
              R"(choose a different destination (e.g. a different drive)."})");
    // The refusal has to come before the destination folder is created, as even that would write
    // to the stick.
    EXPECT_FALSE(fs::exists(mnt / "recovered"));
}


// A deep scan of a folder on a FUSE-mounted exFAT stick reads the loop device behind the mount,
// so the deleted files that the folder no longer lists are found with their names.
TEST(DeviceScan, DeepScanOfAMountedFolderReadsTheDeviceBehindIt) {
    if (!testing::running_as_root()) GTEST_SKIP() << "loop devices need root";
    if (!test::tool_available("fls") || !test::tool_available("mount.exfat-fuse")) {
        GTEST_SKIP() << "The Sleuth Kit or exfat-fuse is not installed";
    }
    test::UnpackedImage image(test::fixture_path("exfat.img.gz"));
    ASSERT_TRUE(image.ok());
    std::set<std::string> deleted;
    for (const auto& e : test::fls_entries(image.path())) {
        // Collects the expected paths from the image before it is mounted. V/V entries are virtual
        // files that The Sleuth Kit makes up itself and are not on the volume.
        if (e.deleted && e.is_file() && e.type != "V/V") deleted.insert("/" + e.base_path());
    }
    ASSERT_GE(deleted.size(), 3u);
    testing::LoopDevice loop(image.path());
    if (!loop.ok()) GTEST_SKIP() << "no loop device available";
    TempDir mnt;
    testing::Mount mount({"mount.exfat-fuse", loop.path(), mnt.path().string()}, mnt.path());
    if (!mount.ok()) GTEST_SKIP() << "cannot mount through FUSE here";
    // Checks the lookup by itself first, so that a failure there is not mistaken for one in the
    // scan.
    EXPECT_EQ(DeviceScanner::get_whole_disk_raw_path(mnt.path().string()), loop.path());

    ScanWorld world;
    const auto events = world.scan(mnt.path().string(), "deep", "USB stick");
    EXPECT_TRUE(of_type(events, "error").empty());
    std::set<std::string> found;
    const Json files = world.get("/api/results").body["files"];
    for (const Json& record : files) {
        // Records may lack source_path, so value() supplies an empty string. Comparing it with the
        // device leaves only what was read from the device and not from the folder.
        if (record["is_deleted"] == true && record.value("source_path", "") == loop.path()) found.insert(record["path"]);
    }
    // Each deleted file that fls lists must be among the finds; further finds are allowed.
    for (const std::string& path : deleted) EXPECT_TRUE(found.count(path)) << path;
}

}  // namespace
}  // namespace ravlen
