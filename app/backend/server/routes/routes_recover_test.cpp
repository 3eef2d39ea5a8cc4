// POST /api/recover through the engine's HTTP API.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "recovery/recovery.h"
#include "server/jobs/state.h"
#include "server/testing/scan_test_util.h"

namespace ravlen {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::ScanWorld;
using testing::TempDir;
using testing::write_file;

// Sends recover requests to a server in the test's own process and compares both the answers and
// the files written. Because the process is shared, records can be planted straight in SCAN_STATE
// under SCAN_LOCK, and their positions in the list are the ids that the requests name. Each test
// creates a ScanWorld, plants records, sends its requests and then inspects the destination.
// Planting replaces the list and the scan target together, so neither carries over from an earlier
// planting.
void set_records(std::vector<FoundFile> records, const std::string& target_path = "") {
    std::lock_guard lock(SCAN_LOCK);
    SCAN_STATE.found_files = std::move(records);
    SCAN_STATE.target_path = target_path;
}

// Lays `extra` over the defaults, so a key present in both takes its value from `extra`. The
// default size of 0 matters: a preview of any length then counts as the whole file, while a
// 12-byte preview with size 100 counts as partial.
FoundFile record(const std::string& name, Json extra = Json::object()) {
    FoundFile r{{"filename", name}, {"path", "/" + name}, {"size", 0}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return r;
}

// A directory iterator gives entries in no particular order, so they are sorted before whole lists
// are compared.
std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each row of 26 letters is a mixed alphabet moved on by one: i = 0, 1, 2 give a, h, o, and i = 26
// gives b, as (182 + 1) % 26 = 1. The text repeats only after 676 bytes, so a read from a wrong
// offset shows unless it is off by a multiple of that.
std::string pattern(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// Many records carry competing sources, to pin which one wins. A live file beats the preview, and
// so do raw bytes found through runs or byte_offset. The preview steps in when runs or a start
// cluster lead nowhere, but not when byte_offset lies beyond the source: beyond.bin fails although
// it has one.
TEST(Recover, EachSourceInItsOrder) {
    ScanWorld world;
    TempDir dir;
    const std::string source = pattern(10000);
    write_file(dir / "src.bin", source);
    write_file(dir / "live.txt", "live content");
    write_file(dir / "empty.txt", "");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const std::string src = (dir / "src.bin").string();
    const auto preview = [](const std::string& text) { return byte_string(to_bytes(text)); };

    // A run is a pair of cluster count and first cluster. In runs.bin, {2, 3} with 512-byte
    // clusters means 1024 bytes from offset 3 * 512 = 1536, cut to the size of 700. In
    // badruns.bin, cluster 99999 would start at 51199488, far beyond the 10000 bytes of src.bin.
    set_records({
        record("live.txt", {{"real_path", (dir / "live.txt").string()}, {"data_bytes", preview("not this")}}),
        record("carved.jpg", {{"size", 3000}, {"byte_offset", 1000}, {"source_path", src}, {"data_bytes", preview("no")}}),
        record("runs.bin", {{"size", 700}, {"data_runs", Json::array({Json::array({2, 3})})}, {"sectors_per_cluster", 1}, {"bytes_per_sector", 512},
                            {"source_path", src}}),
        // Runs that give nothing fall back to the preview, not to byte_offset.
        record("badruns.bin", {{"size", 100}, {"data_runs", Json::array({Json::array({1, 99999})})}, {"sectors_per_cluster", 1},
                               {"byte_offset", 0}, {"source_path", src}, {"data_bytes", preview("runs preview")}}),
        // A FAT entry below cluster 2 names no data: its preview, never the boot sector.
        record("nocluster.txt", {{"size", 100}, {"start_cluster", 0}, {"byte_offset", 0}, {"source_path", src},
                                 {"data_bytes", preview("cluster preview")}}),
        record("preview_only.txt", {{"data_bytes", preview("just the preview")}}),
        // A named pipe is never opened (it would wait for a writer): the preview it is.
        record("pipe.txt", {{"real_path", (dir / "pipe").string()}, {"data_bytes", preview("pipe preview")}}),
        // No bytes anywhere, a range beyond the source's end: notes.
        record("nothing.jpg", {{"size", 1234}, {"health", "Metadata Only"}}),
        record("beyond.bin", {{"size", 50}, {"byte_offset", 20000}, {"source_path", src}, {"data_bytes", preview("p")}}),
        // Empty files come back empty: a live one, and one whose record says so.
        record("empty.txt", {{"real_path", (dir / "empty.txt").string()}, {"data_bytes", preview("p")}}),
        record("gone_empty.txt", {{"start_cluster", 0}, {"byte_offset", 0}, {"source_path", src}}),
        record("folder", {{"is_dir", true}}),
    });
    const fs::path out = dir / "out";
    // The ids follow the list planted above, so a record added there needs its id here and changes
    // the counts below.
    const auto a = world.post("/api/recover", Json{{"file_ids", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, {"custom_path", out.string()}});
    ASSERT_EQ(a.status, 200);
    // The 12 records split into 7 whole files, 3 failures (nothing.jpg, beyond.bin, folder) and 2
    // partial files (badruns.bin with 12 of 100 bytes, nocluster.txt with 15 of 100). Partial
    // files are not counted as recovered.
    EXPECT_EQ(a.body, (Json{{"status", "success"},
                            {"message", "Successfully recovered 7 of 12 files! 3 could not be recovered \xE2\x80\x94 see "
                                        "the matching .RECOVERY_FAILED.txt note(s). 2 came back only in part \xE2\x80\x94 "
                                        "see the matching .RECOVERY_PARTIAL.txt note(s)."},
                            {"output_dir", out.string()}}));
    // The live file wins over its one-byte preview even though it is empty: empty is not the same
    // as missing.
    EXPECT_EQ(read_file(out / "empty.txt"), "");
    // Its size is the 0 set by record(), so cluster 0 is no failure here, unlike in nocluster.txt,
    // which reports 100 bytes.
    EXPECT_EQ(read_file(out / "gone_empty.txt"), "");
    EXPECT_EQ(read_file(out / "live.txt"), "live content");
    EXPECT_EQ(read_file(out / "carved.jpg"), source.substr(1000, 3000));
    EXPECT_EQ(read_file(out / "runs.bin"), source.substr(1536, 700));
    EXPECT_EQ(read_file(out / "badruns.bin"), "runs preview");
    EXPECT_EQ(read_file(out / "nocluster.txt"), "cluster preview");
    EXPECT_EQ(read_file(out / "preview_only.txt"), "just the preview");
    EXPECT_EQ(read_file(out / "pipe.txt"), "pipe preview");
    EXPECT_EQ(read_file(out / "nothing.jpg.RECOVERY_FAILED.txt"),
              "Ravlen Recovery could not recover the original bytes for this entry.\n"
              "Filename: nothing.jpg\nPath: /nothing.jpg\nReported size: 1234 bytes\nHealth: Metadata Only\n");
    // Previews shorter than the reported size are kept, with a note that they are partial.
    EXPECT_EQ(read_file(out / "nocluster.txt.RECOVERY_PARTIAL.txt"),
              "Ravlen Recovery could recover only part of the original bytes for this entry.\n"
              "Filename: nocluster.txt\nPath: /nocluster.txt\nReported size: 100 bytes\n"
              "Recovered: 15 bytes; the rest could not be read\nHealth: Unknown\n");
    // Seven whole files, two partial ones with a note each and three failure notes make 14
    // entries. The exact list also proves that a failed record leaves no file under its own name.
    EXPECT_EQ(folder_names(out),
              (std::vector<std::string>{"badruns.bin", "badruns.bin.RECOVERY_PARTIAL.txt", "beyond.bin.RECOVERY_FAILED.txt",
                                        "carved.jpg", "empty.txt", "folder.RECOVERY_FAILED.txt", "gone_empty.txt", "live.txt",
                                        "nocluster.txt", "nocluster.txt.RECOVERY_PARTIAL.txt",
                                        "nothing.jpg.RECOVERY_FAILED.txt", "pipe.txt", "preview_only.txt", "runs.bin"}));
}

// The kernel refuses reads of this process's memory where a page maps a file beyond its end
// (a bus error for the process itself): a source whose range runs from a readable page into such
// a page fails half-way, as a failing drive does. What came before the failure is kept and the
// file is marked partial; the next file follows.
TEST(Recover, AReadErrorHalfWayKeepsWhatCameBefore) {
    // With pages of 4096 bytes, the record below asks for 12288 bytes, of which the first 8192 can
    // be read.
    const long page = ::sysconf(_SC_PAGESIZE);
    void* pages = ::mmap(nullptr, static_cast<std::size_t>(3 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    std::memset(pages, 'm', static_cast<std::size_t>(2 * page));
    TempDir empty_dir;
    const int empty = ::open((empty_dir / "empty").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(empty, 0);
    // MAP_FIXED puts the empty file's mapping exactly over the third page, so the range stays
    // contiguous. The mapping outlives the descriptor closed below. The filling above must stop at
    // two pages, since touching this one directly would raise the bus error.
    ASSERT_NE(::mmap(static_cast<char*>(pages) + 2 * page, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED | MAP_FIXED,
                     empty, 0),
              MAP_FAILED);
    ::close(empty);
    ScanWorld world;
    TempDir dir;
    const auto address = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(pages));
    // Offsets in /proc/self/mem are virtual addresses, so the address of the first page serves as
    // byte_offset. This needs the server to share the test's process, and the pages must stay
    // mapped until the answer has arrived.
    set_records({record("failing.bin", {{"size", 3 * page}, {"byte_offset", address}, {"source_path", "/proc/self/mem"}}),
                 record("next.txt", {{"data_bytes", byte_string(to_bytes("next"))}})});
    const fs::path out = dir / "out";
    const auto a = world.post("/api/recover", Json{{"file_ids", {0, 1}}, {"custom_path", out.string()}});
    ::munmap(pages, static_cast<std::size_t>(3 * page));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["message"], "Successfully recovered 1 of 2 files! 1 came back only in part \xE2\x80\x94 see the "
                                 "matching .RECOVERY_PARTIAL.txt note(s).");
    EXPECT_EQ(read_file(out / "failing.bin"), std::string(static_cast<std::size_t>(2 * page), 'm'));
    EXPECT_NE(read_file(out / "failing.bin.RECOVERY_PARTIAL.txt").find("Recovered: " + std::to_string(2 * page) + " bytes"),
              std::string::npos);
    EXPECT_EQ(read_file(out / "next.txt"), "next");
}

// Covers names that cannot be used as they stand. Only the part after the last slash or backslash
// is kept, forbidden characters are dropped, a name with nothing left becomes recovered_file, and
// a name already taken gets a number before its extension.
TEST(Recover, NamesAreSafeAndUnique) {
    ScanWorld world;
    TempDir dir;
    const fs::path out = dir / "out";
    write_file(out / "photo.jpg", "already there");
    const auto with_bytes = [](const std::string& name) {
        return record(name, {{"data_bytes", byte_string(to_bytes("bytes of " + name))}});
    };
    // Overlong names of UTF-8 continuation bytes alone have no character boundary to cut on.
    const std::string continuation(250, '\x80');
    set_records({with_bytes("a/b\\c:d?.txt"), with_bytes("..."), with_bytes("photo.jpg"), with_bytes("README"),
                 with_bytes("<>*"), with_bytes(continuation), with_bytes(continuation + ".jpg")});
    // Ids in the order sent, repeated ones again, those outside the list skipped.
    const auto a =
        world.post("/api/recover", Json{{"file_ids", {0, 1, 2, 2, 3, 3, 4, 5, 6, 7, -1}}, {"custom_path", out.string()}});
    ASSERT_EQ(a.status, 200);
    // Of the 11 ids sent, 7 and -1 lie outside positions 0 to 6. The remaining 9 each give a file,
    // as a repeated id counts every time.
    EXPECT_EQ(a.body["message"], "Successfully recovered 9 of 9 files!");
    // The names "...", "<>*" and the bare continuation bytes all reduce to recovered_file and are
    // numbered in request order. The one ending in .jpg keeps its extension and so collides with
    // none of them.
    EXPECT_EQ(folder_names(out), (std::vector<std::string>{"README", "README (2)", "cd.txt", "photo (2).jpg",
                                                           "photo (3).jpg", "photo.jpg", "recovered_file",
                                                           "recovered_file (2)", "recovered_file (3)",
                                                           "recovered_file.jpg"}));
    EXPECT_EQ(read_file(out / "photo.jpg"), "already there");
    EXPECT_EQ(read_file(out / "cd.txt"), "bytes of a/b\\c:d?.txt");
    EXPECT_EQ(read_file(out / "recovered_file (2)"), "bytes of <>*");
}

// A destination on the disk that a chosen record was read from is refused, whatever the scan's
// own target was: the raw records of a folder scan and those of a loaded session alike.
TEST(Recover, RefusesTheDiskOfAnyChosenRecordsSource) {
    if (!testing::running_as_root()) GTEST_SKIP() << "loop devices and mounts need root";
    ScanWorld world;
    TempDir dir;
    write_file(dir / "disk.img", std::string(8u << 20, '\0'));
    ASSERT_TRUE(testing::run_ok({"mkfs.ext4", "-q", "-F", (dir / "disk.img").string()}));
    testing::LoopDevice loop(dir / "disk.img");
    if (!loop.ok()) GTEST_SKIP() << "no loop device available";
    // Locals are destroyed in reverse order, so the mount goes before the loop device, and that
    // before the directory holding its image. Keep the declarations in this order.
    testing::Mount mount({"mount", "-t", "ext4", loop.path(), (dir / "mnt").string()}, dir / "mnt");
    if (!mount.ok()) GTEST_SKIP() << "ext4 cannot be mounted here";

    const auto bytes = [](const std::string& text) { return byte_string(to_bytes(text)); };
    // Without a source_path, this record adds no disk to those the destination is checked against.
    const FoundFile live = record("live.txt", {{"data_bytes", bytes("live")}});
    const FoundFile carved = record("carved.jpg", {{"source_path", loop.path()}, {"data_bytes", bytes("jpg")}});
    const std::string on_disk = (dir / "mnt" / "out").string();
    const std::string elsewhere = (dir / "elsewhere").string();
    struct Case {
        const char* what;
        std::vector<FoundFile> records;
        Json ids;
        std::string destination;
        int status;
    };
    // The first two cases differ only in the ids sent: a carved record that is in the list but not
    // chosen must not block the destination.
    const Case cases[] = {
        {"carved record onto its disk", {live, carved}, {0, 1}, on_disk, 400},
        {"only the live record chosen", {live, carved}, {0}, on_disk, 200},
        {"carved record elsewhere", {live, carved}, {0, 1}, elsewhere, 200},
    };
    for (const Case& c : cases) {
        // A folder scan: the state's target is a folder, which alone never refuses.
        set_records(c.records, dir.path().string());
        const auto answer = world.post("/api/recover", Json{{"file_ids", c.ids}, {"custom_path", c.destination}});
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.raw.body;
        if (c.status == 400) {
            EXPECT_EQ(answer.body["message"].get<std::string>().rfind("Refusing to save recovered files inside", 0), 0u);
            // The refusal comes before the destination folder is created, so nothing at all is
            // written to the disk.
            EXPECT_FALSE(fs::exists(c.destination)) << c.what;
        }
        // Both the next case and the last check of this test rely on the destination being absent
        // beforehand.
        fs::remove_all(c.destination);
    }

    // A loaded session has no scan target at all.
    set_records({});
    ASSERT_EQ(world.post("/api/load-session", Json{{"files", Json::array({without_keys(carved, {"data_bytes"})})}}).status, 200);
    EXPECT_EQ(world.post("/api/recover", Json{{"file_ids", {0}}, {"custom_path", on_disk}}).status, 400);
    EXPECT_FALSE(fs::exists(on_disk));
}

TEST(Recover, IdsOutsideTheListAndTheDefaultDestination) {
    ScanWorld world;
    set_records({record("a.txt"), record("b.txt"), record("c.txt")});
    const double before = now_seconds();
    // The last id is 2^64 - 1, which would turn into -1 as a signed value. It is skipped like the
    // others, not treated as an error.
    const auto a = world.post("/api/recover", Json{{"file_ids", {5, -1, 999, 18446744073709551615ull}}});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["message"], "Successfully recovered 0 of 0 files!");
    const std::string output_dir = a.body["output_dir"];
    const std::string prefix = (world.home() / "Desktop" / "Ravlen_Recovered_").string();
    ASSERT_EQ(output_dir.rfind(prefix, 0), 0u) << output_dir;
    const long long seconds = std::stoll(output_dir.substr(prefix.size()));
    // The folder name ends in the whole second of the request, so it must lie between the clock
    // readings taken before and after, both cut to whole seconds.
    EXPECT_GE(seconds, static_cast<long long>(before));
    EXPECT_LE(seconds, static_cast<long long>(now_seconds()));
    // The folder is created even when no id matched a record.
    EXPECT_TRUE(fs::is_directory(output_dir));
    EXPECT_TRUE(fs::is_empty(output_dir));
}

TEST(Recover, MalformedRequestsGetNoAnswer) {
    ScanWorld world;
    TempDir dir;
    set_records({record("a.txt", {{"data_bytes", byte_string(to_bytes("a"))}})});
    // One body holds a string inside the list, the other a number in place of the list. The string
    // "0" is not converted, although record 0 exists and has bytes to recover.
    for (const Json& body : {Json{{"file_ids", {"0"}}, {"custom_path", (dir / "x").string()}},
                             Json{{"file_ids", 0}, {"custom_path", (dir / "y").string()}}}) {
        testing::Connection c(world.port());
        c.send(testing::request_text("POST", "/api/recover", world.port(), {}, body.dump()));
        EXPECT_FALSE(c.answer(2.0)) << body.dump();
    }
    // The ids are checked before the destination is worked out, so a rejected request leaves no
    // folder behind.
    EXPECT_FALSE(fs::exists(dir / "x"));
}

}  // namespace
}  // namespace ravlen
