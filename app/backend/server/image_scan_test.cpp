// Scans of images and devices through the engine's HTTP API, and recovery of what they found,
// checked against The Sleuth Kit on the committed filesystem images.

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "support/fs_oracle.h"
#include "server/scan_job.h"
#include "server/scan_test_util.h"
#include "server/state.h"
#include "common/text.h"

namespace ravlen {
namespace {
namespace fs = std::filesystem;
using testing::of_type;
using testing::ScanWorld;
using testing::TempDir;

// Keeps the order in which the record holds its fields, so comparing the result with a list checks
// order as well as presence.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Every progress event, at every call of the pipeline; no stall notices.
void report_every_step() {
    ScanTiming timing;
    // The tests compare exact lists of progress events; a time-based interval would drop some of
    // them depending on the speed of the machine.
    timing.progress_interval = 0;
    timing.stall_warning_seconds = 600;
    timing.pause_poll = std::chrono::milliseconds(20);
    set_scan_timing(timing);
}

// The request is made for its side effect and its answer is dropped. Call this before scanning the
// sample, as the path alone does not make the image exist.
std::string sample_image(const ScanWorld& world) {
    world.get("/api/drives");  // creates it
    return (world.app() / "sample_recoverable.img").string();
}

// Fields of a record read from a FAT directory, in the order they are sent. Equality with this
// list also shows that nothing else, such as data_bytes, was sent along.
const std::vector<std::string> FAT_EVENT_KEYS{"filename", "path",     "size",           "is_dir",     "is_deleted",
                                              "health",   "start_cluster", "byte_offset", "modified",
                                              "recovery_method", "source_path"};

TEST(ImageScan, QuickScanOfTheSampleImage) {
    ScanWorld world;
    report_every_step();
    const std::string image = sample_image(world);
    const auto events = world.scan(image, "quick", "Sample");
    const auto files = of_type(events, "file_found");
    ASSERT_EQ(files.size(), 6u);
    for (const Json& e : files) {
        EXPECT_EQ(keys_of(e["file"]), FAT_EVENT_KEYS);
        EXPECT_EQ(e["file"]["source_path"], image);
        EXPECT_EQ(e["file"]["is_deleted"], true);
    }
    // With report_every_step in force, an empty list means the quick scan reported no step, not
    // that the interval held one back.
    EXPECT_TRUE(of_type(events, "progress").empty());
    EXPECT_EQ(events.back(), (Json{{"type", "scan_complete"}, {"total_found", 6}}));
    const auto results = world.get("/api/results").body;
    // The stored progress reaches 100 although no progress event was sent, so a page that only
    // asks for results still sees a finished scan.
    EXPECT_EQ(results["progress"], 100);
    EXPECT_EQ(results["current_path"], image);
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
    // The six directory records of the quick scan plus at least one file that only the raw pass
    // finds.
    ASSERT_GT(files.size(), 6u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Json& f = files[i]["file"];
        EXPECT_FALSE(f.contains("data_bytes"));
        // Directory records come first and carved ones after them, so the index tells the two
        // kinds apart.
        if (i < 6) {
            EXPECT_EQ(keys_of(f), FAT_EVENT_KEYS);
        } else {
            // A carved file has no directory entry behind it: start_cluster and modified are
            // missing, while confidence and category are added.
            EXPECT_EQ(keys_of(f), (std::vector<std::string>{"filename", "path", "size", "is_dir", "is_deleted", "health",
                                                            "confidence", "byte_offset", "source_path", "category",
                                                            "recovery_method"}));
            EXPECT_EQ(f["recovery_method"].get<std::string>().rfind("Sector Carver (", 0), 0u);
        }
    }
    std::vector<std::string> texts;
    for (const Json& p : of_type(events, "progress")) texts.push_back(p["current_path"]);
    // Each step covers 1 MiB and reports the offset where it ends. The image is 0x500000 bytes, or
    // 5 MiB, so the first step ends at 0x100000, which is 20%.
    EXPECT_EQ(texts, (std::vector<std::string>{"Scanning Sector Offset 0x100000 (20%)", "Scanning Sector Offset 0x200000 (40%)",
                                               "Scanning Sector Offset 0x300000 (60%)", "Scanning Sector Offset 0x400000 (80%)",
                                               "Scanning Sector Offset 0x500000 (100%)"}));
    const Json last = of_type(events, "progress").back();
    EXPECT_EQ(last["progress"], 100);
    EXPECT_EQ(last["found_count"], last["scanned_files_count"]);
    std::vector<int> map(100, 0);
    // A step marks the cell numbered like its percentage. The map has cells 0 to 99, so the last
    // step, at 100%, lands in 99.
    for (int cell : {20, 40, 60, 80, 99}) map[cell] = 1;
    EXPECT_EQ(last["sector_map"], map);
    EXPECT_EQ(of_type(events, "scan_complete").size(), 1u);
    // One total covers both kinds of record, and it has to match the number of file_found events
    // sent.
    EXPECT_EQ(events.back()["total_found"], files.size());
}

TEST(ImageScan, CellsOfARawPassThatFindsNothingAreMarkedApart) {
    ScanWorld world;
    report_every_step();
    TempDir t;
    // 3 MiB of zeros: no filesystem and nothing to carve, read in three steps of 1 MiB.
    testing::write_file(t / "blank.img", std::string(3u << 20, '\0'));
    const auto events = world.scan((t / "blank.img").string(), "deep");
    const auto progress = of_type(events, "progress");
    ASSERT_EQ(progress.size(), 3u);
    std::vector<int> map(100, 0);
    // The steps end at 33.3, 66.7 and 100 percent, which gives cells 33, 66 and 99. They hold 2
    // here, where the sample image's cells hold 1 because files were found.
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
    // Atomic because the scan may call the lookup from a thread other than the one reading the
    // count.
    std::atomic<int> lookups{0};
    // Stands in for finding the disk behind a folder: the temporary folder is answered with the
    // sample image, so the raw pass has known content and reads no real disk.
    detail::set_raw_path_lookup([&](const std::string& folder) -> std::optional<std::string> {
        ++lookups;
        EXPECT_EQ(folder, t.path().string());
        return image;
    });
    world.scan(t.path().string(), "quick");
    // A quick scan stays within the folder and must not even ask for the disk.
    EXPECT_EQ(lookups, 0);

    const auto events = world.scan(t.path().string(), "deep");
    EXPECT_EQ(lookups, 1);
    const auto files = of_type(events, "file_found");
    // One file from the folder, plus the more than six that a deep scan of the sample image
    // yields.
    ASSERT_GT(files.size(), 7u);
    EXPECT_EQ(files[0]["file"]["filename"], "kept.txt");
    // The folder walk reports first, so everything after kept.txt comes from the raw pass and must
    // name the image as its source, not the folder.
    for (std::size_t i = 1; i < files.size(); ++i) {
        EXPECT_EQ(files[i]["file"]["source_path"], image);
        EXPECT_FALSE(files[i]["file"].contains("data_bytes"));
    }
    const auto progress = of_type(events, "progress");
    const Json& last = progress.back();
    const std::size_t total = files.size();
    // The size is in units of 10^9 bytes: 5 MiB is 5242880 bytes, or 0.0052, shown as 0.01. The
    // first step's 1048576 bytes are 0.001, shown as 0.00 below.
    EXPECT_EQ(last["current_path"], "\xF0\x9F\x94\xAC Deep sector scan \xE2\x80\x94 0.01 GB scanned (100%), " +
                                        std::to_string(total) + " file(s) found so far");
    EXPECT_EQ(last["found_count"], total);
    EXPECT_EQ(last["scanned_files_count"], total);
    // The raw pass takes five steps and reports last, so the fifth event from the end is its first
    // step, at 20%. Anything earlier belongs to the folder walk.
    EXPECT_EQ(progress[progress.size() - 5]["current_path"],
              "\xF0\x9F\x94\xAC Deep sector scan \xE2\x80\x94 0.00 GB scanned (20%), " +
                  progress[progress.size() - 5]["found_count"].dump() + " file(s) found so far");
    // The walk filled every cell; the raw pass found files, so its cells stay 1.
    EXPECT_EQ(last["sector_map"], std::vector<int>(100, 1));
    EXPECT_EQ(events.back()["total_found"], total);
}

// ---- real filesystem images ------------------------------------------------------------------

struct Recovered {
    // HTTP status of the answer; the other two fields stay empty unless it is 200.
    int status = 0;
    std::string name;     // the one file written
    std::string content;
};

// Recovers one record into a folder of its own.
Recovered recover_one(const ScanWorld& world, std::size_t id, const fs::path& out) {
    // The id is the record's index in the "files" list of /api/results, so it holds only until
    // another scan replaces that list.
    const auto answer = world.post("/api/recover", Json{{"file_ids", {id}}, {"custom_path", out.string()}});
    Recovered r;
    r.status = answer.status;
    if (answer.status != 200) return r;
    // Each pass overwrites the last, so the folder must hold nothing but this one recovery;
    // callers give every id its own subfolder.
    for (const auto& e : fs::directory_iterator(out)) {
        r.name = e.path().filename().string();
        r.content = testing::read_file(e.path());
    }
    return r;
}

// Recovers every record that has content through the API and compares it with what icat reads at
// the address fls lists for the same file. The skip and the assertions return from this function
// only, not from the calling test, so the call should stay the last statement there.
void scan_and_recover_everything(const std::string& fixture) {
    if (!test::tool_available("fls") || !test::tool_available("icat")) GTEST_SKIP() << "The Sleuth Kit is not installed";
    test::UnpackedImage image(test::fixture_path(fixture));
    ASSERT_TRUE(image.ok()) << fixture;
    ScanWorld world;
    report_every_step();
    const auto events = world.scan(image.path(), "quick", fixture);
    const Json results = world.get("/api/results").body;
    ASSERT_GT(results["total_found"].get<int>(), 0) << fixture;

    // Short FAT names are matched without regard to case: mtools stores a lower-case 8.3 name
    // as upper case with the case flags, which fls honours and the records do not.
    std::map<std::string, test::FlsEntry> by_path;
    for (const auto& e : test::fls_entries(image.path())) {
        // Directories and named streams are left out because neither is a file's main data. The
        // leading slash gives the keys the form of the records' paths.
        if (e.is_file() && !e.named_stream()) by_path.emplace(to_lower("/" + e.base_path()), e);
    }
    const bool ntfs = fixture.rfind("ntfs", 0) == 0;  // NTFS records carry only the name as path
    TempDir out;
    int checked = 0;
    int deleted_checked = 0;
    for (std::size_t id = 0; id < results["files"].size(); ++id) {
        const Json& record = results["files"][id];
        // Neither directories nor empty files have content to compare. Skipped records still count
        // in id, which has to stay the index the server knows them by.
        if (record["is_dir"] == true || record["size"] == 0) continue;
        const std::string filename = record["filename"];
        // NTFS's own metadata files are no user's files (and $UpCase and $BadClus hold named
        // streams, which the records do not tell apart from the file's data).
        if (ntfs && filename.rfind("$", 0) == 0) continue;
        const test::FlsEntry* entry = nullptr;
        // NTFS records can only be matched by name, which is not the map's key, hence the walk
        // over all entries. The pointer stays valid because the map is not changed after this.
        for (const auto& [path, e] : by_path) {
            if (ntfs ? e.name() == filename : path == to_lower(record["path"].get<std::string>())) entry = &e;
        }
        if (entry == nullptr || entry->reallocated) continue;  // reused clusters hold another file
        const auto expected = test::icat(image.path(), entry->address);
        ASSERT_TRUE(expected) << filename;
        const Recovered got = recover_one(world, id, out / std::to_string(id));
        ASSERT_EQ(got.status, 200) << filename;
        // A status of 200 does not settle it: the name of the file written must also be free of
        // the failure marker.
        EXPECT_EQ(got.name.find(".RECOVERY_FAILED.txt"), std::string::npos) << fixture << ": " << filename;
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of the
        // binary contents.
        EXPECT_TRUE(got.content == std::string(expected->begin(), expected->end()))
            << fixture << ": " << record["path"] << " (" << got.content.size() << " of " << expected->size() << " bytes)";
        ++checked;
        deleted_checked += record["is_deleted"] == true;
    }
    // Records without a usable entry are skipped silently, so these minimums keep the test from
    // passing when hardly anything was compared.
    EXPECT_GE(checked, 12) << fixture;
    EXPECT_GE(deleted_checked, 3) << fixture;
}

TEST(ImageRecovery, Fat12) { scan_and_recover_everything("fat12.img.gz"); }
TEST(ImageRecovery, Fat16) { scan_and_recover_everything("fat16.img.gz"); }
TEST(ImageRecovery, Fat32) { scan_and_recover_everything("fat32.img.gz"); }
TEST(ImageRecovery, ExFat) { scan_and_recover_everything("exfat.img.gz"); }
// The "ntfs" at the start of the fixture's name switches the matching to bare file names, so a
// renamed fixture has to keep it.
TEST(ImageRecovery, Ntfs) { scan_and_recover_everything("ntfs.img.gz"); }

TEST(DeviceScan, LoopDeviceScanRecoveryAndTheSameDiskRefusal) {
    if (!testing::running_as_root()) GTEST_SKIP() << "loop devices need root";
    if (!test::tool_available("icat")) GTEST_SKIP() << "The Sleuth Kit is not installed";
    test::UnpackedImage image(test::fixture_path("exfat.img.gz"));
    ASSERT_TRUE(image.ok());
    // Declared after the image, so it is destroyed first, while the file behind the device still
    // exists.
    testing::LoopDevice loop(image.path());
    if (!loop.ok()) GTEST_SKIP() << "no loop device available";
    ScanWorld world;
    report_every_step();
    world.scan(loop.path(), "quick", "USB stick");
    const Json files = world.get("/api/results").body["files"];

    std::map<std::string, test::FlsEntry> by_path;
    // The Sleuth Kit reads the image file while the engine reads the loop device; both hold the
    // same bytes. exFAT records carry full paths, so a direct lookup is enough here.
    for (const auto& e : test::fls_entries(image.path())) by_path.emplace("/" + e.base_path(), e);
    TempDir out;
    int deleted = 0;
    for (std::size_t id = 0; id < files.size(); ++id) {
        const Json& record = files[id];
        if (record["is_deleted"] != true || record["is_dir"] == true || record["size"] == 0) continue;
        EXPECT_EQ(record["source_path"], loop.path());
        const auto entry = by_path.find(record["path"].get<std::string>());
        ASSERT_NE(entry, by_path.end()) << record["path"];
        const auto expected = test::icat(image.path(), entry->second.address);
        const Recovered got = recover_one(world, id, out / std::to_string(id));
        // Testing expected first turns a failed icat into a test failure instead of a read through
        // an empty optional.
        EXPECT_TRUE(expected && got.content == std::string(expected->begin(), expected->end())) << record["path"];
        ++deleted;
    }
    EXPECT_GE(deleted, 3);

    // The scanned stick mounted: a destination on it would overwrite what is still to be found.
    if (!test::tool_available("mount.exfat-fuse")) GTEST_SKIP() << "exfat-fuse is not installed";
    // Declared before the mount, so the directory outlives it.
    TempDir mnt;
    testing::Mount mount({"mount.exfat-fuse", loop.path(), mnt.path().string()}, mnt.path());
    if (!mount.ok()) GTEST_SKIP() << "cannot mount through FUSE here";
    // The destination is not below the scanned device's path, so comparing path texts would let it
    // through; the refusal depends on finding the device behind the mount.
    const auto refused = world.post("/api/recover", Json{{"file_ids", {0}}, {"custom_path", (mnt / "recovered").string()}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.raw.body,
              R"({"status": "error", "message": "Refusing to save recovered files inside the same folder/drive you just )"
              R"(scanned. Writing there risks overwriting other not-yet-recovered deleted data before you get to it \u2014 )"
              R"(choose a different destination (e.g. a different drive)."})");
    // The refusal has to come before the destination folder is made, as even creating it would
    // write to the scanned disk.
    EXPECT_FALSE(fs::exists(mnt / "recovered"));
}

}  // namespace
}  // namespace ravlen
