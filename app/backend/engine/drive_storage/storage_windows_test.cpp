// The test-file storage and the file-based tests on Windows handles (run under Wine).
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/windows_util.h"
#include "drive_tester/drive_tester.h"
#include "drive_tester/patterns.h"
#include "drive_storage/drive_storage.h"

namespace ravlen::drive_detail {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t MiB = 1048576;

// A folder of its own for one test, deleted with its contents on destruction. Declare it before
// the storage objects: locals are destroyed in reverse order, so their handles are closed before
// the folder is removed.
class TempFolder {
public:
    TempFolder() {
        // The process id separates concurrent test runs and the counter separates folders within
        // one run. The non-ASCII letter makes each path go through the UTF-8 to UTF-16 conversion.
        path_ = fs::temp_directory_path() /
                (L"ravlen_storage_\u00e9_" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(counter_++));
        fs::create_directories(path_);
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    std::string utf8() const { return win::narrow(path_.wstring()); }
    // Sorted because directory iteration has no specified order and the tests compare against
    // literal lists.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path_)) out.push_back(win::narrow(e.path().filename().wstring()));
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

RunId fixed_run() {
    RunId id{};
    id.fill(9);
    return id;
}

TEST(StorageWindows, SegmentsSplitAtTheBoundaryAndReadsStopAtUnwrittenSegments) {
    TempFolder dir;
    const std::uint64_t at = 1069547520;  // 4 MiB before the end of the first segment
    // Eight MiB from there leave 4 MiB on each side of the boundary at 1073741824, so one write
    // has to be split over two files.
    const Bytes data = _self_describing_chunk(at, 8 << 20, fixed_run());
    SegmentedFile file(dir.utf8(), TEST_FILENAME);
    int ticks_seen = 0;
    file.pwrite(at, data, [&](double) { ++ticks_seen; });
    file.fsync_at(at);
    // A flush covers only the segment that holds its offset. This one lies 2 MiB past the boundary
    // and so reaches the second file.
    file.fsync_at(at + (6 << 20));
    // Only the last 4 MiB of the first segment were written, but the size counts up to the end of
    // the last write, hence the full 1 GiB.
    EXPECT_EQ(fs::file_size(dir.path() / "RavlenDriveTest_SAFE_TO_DELETE_1.tmp"), 1073741824u);
    EXPECT_EQ(fs::file_size(dir.path() / "RavlenDriveTest_SAFE_TO_DELETE_2.tmp"), 4u << 20);
    EXPECT_EQ(file.pread(at, data.size()), data);
    // Neither end is aligned, while the unbuffered handle needs 4096-byte alignment: bytes 4094 to
    // 14094 have to be cut out of a window from 0 to 16384.
    EXPECT_EQ(file.pread(at + 4094, 10000), Bytes(data.begin() + 4094, data.begin() + 14094));
    EXPECT_TRUE(file.pread(3 * FILE_CHUNK_SIZE, 4096).empty());
    // Starts 4096 bytes before the end of the second file and asks for far more; the result stops
    // where the written data stops.
    EXPECT_EQ(file.pread(FILE_CHUNK_SIZE + (4 << 20) - 4096, FILE_CHUNK_SIZE).size(), 4096u);
    file.close();
    // Closing drops the open segments, so nothing is readable any more although both files still
    // exist on disk.
    EXPECT_TRUE(file.pread(at, 4096).empty());
    file.remove_all();
    EXPECT_TRUE(dir.names().empty());
}

// The first name is taken, so creation moves on to " (2)". The foreign file must keep its name and
// its 100000 bytes, even through remove_all().
TEST(StorageWindows, LeftoverFilesAreLeftAloneAndOpenFailuresReachTheCaller) {
    TempFolder dir;
    std::ofstream(dir.path() / "RavlenDriveTest_SAFE_TO_DELETE_1.tmp", std::ios::binary) << std::string(100000, 'x');
    {
        SegmentedFile file(dir.utf8(), TEST_FILENAME);
        file.pwrite(0, Bytes(4096, 1));
        EXPECT_EQ(file.pread(0, 8192), Bytes(4096, 1));
        EXPECT_EQ(fs::file_size(dir.path() / "RavlenDriveTest_SAFE_TO_DELETE_1 (2).tmp"), 4096u);
        file.close();
        file.remove_all();
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"RavlenDriveTest_SAFE_TO_DELETE_1.tmp"});
    EXPECT_EQ(fs::file_size(dir.path() / "RavlenDriveTest_SAFE_TO_DELETE_1.tmp"), 100000u);

    SegmentedFile nowhere(win::narrow((dir.path() / "missing").wstring()), TEST_FILENAME);
    // A missing folder is not a "name taken" error, so create_test_file passes it on at once and
    // does not try further names.
    EXPECT_THROW(nowhere.pwrite(0, Bytes(16, 0)), NotFoundError);
    // The failed write registered no segment, so there is nothing to flush.
    EXPECT_NO_THROW(nowhere.fsync_at(0));
}

TEST(StorageWindows, PointFilesHoldOneOffsetEach) {
    TempFolder dir;
    PointFileSet points(dir.utf8(), TEST_FILENAME);
    // The offset appears only in the file name. The data is stored from position 0, so a 1 TiB
    // offset needs just a 4096-byte file.
    points.pwrite(1099511627776, Bytes(4096, 0xAB));
    points.pwrite(8192, Bytes(100, 0xCD));
    // Names sort as text, which puts 1099511627776 before 8192.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"RavlenDriveTest_SAFE_TO_DELETE_at_1099511627776.tmp",
                                                     "RavlenDriveTest_SAFE_TO_DELETE_at_8192.tmp"}));
    EXPECT_EQ(points.pread(1099511627776, 4096), Bytes(4096, 0xAB));
    EXPECT_EQ(points.pread(8192, 4096), Bytes(100, 0xCD));
    EXPECT_TRUE(points.pread(4096, 4096).empty());
    EXPECT_EQ(dir.names().size(), 2u);  // reading a missing offset created nothing
    points.close();
    points.remove_all();
    EXPECT_TRUE(dir.names().empty());
}

TEST(StorageWindows, VolumeSpace) {
    TempFolder dir;
    const VolumeSpace space = volume_space(dir.utf8());
    EXPECT_GT(space.total, 0);
    EXPECT_GE(space.total, space.used);
    EXPECT_GE(space.total, space.free);
    EXPECT_THROW(volume_space(win::narrow((dir.path() / "missing").wstring())), NotFoundError);
}

TEST(DriveTestsWindows, FullTestEndToEndLeavesNothingBehind) {
    TempFolder dir;
    int records = 0;
    bool saw_files = false;
    const Json result = test_drive_capacity(dir.utf8(), 24 * MiB, [&](const Json&) {
        ++records;
        // Looks into the folder while the test is running. Without this, the empty folder at the
        // end could also mean that no file was ever written.
        saw_files = saw_files || !dir.names().empty();
    }, {});
    EXPECT_EQ(result["status"], "genuine") << result.dump();
    EXPECT_EQ(result["verified_bytes"], 24 * MiB);
    EXPECT_EQ(result["error"], nullptr);
    EXPECT_GT(records, 0);
    EXPECT_TRUE(saw_files);
    EXPECT_TRUE(dir.names().empty());
}

TEST(DriveTestsWindows, FileBasedQuickTestEndToEndLeavesNothingBehind) {
    TempFolder dir;
    int records = 0;
    const Json result = quick_test_drive(dir.utf8(), 256 * MiB, [&](const Json&) { ++records; }, {}, {}, 20);
    EXPECT_EQ(result["status"], "genuine") << result.dump();
    EXPECT_EQ(result["probes_performed"], 17);
    EXPECT_EQ(result["spot_check_passed"], 20);
    EXPECT_EQ(records, 17 + 40);
    EXPECT_TRUE(dir.names().empty());
}

}  // namespace
}  // namespace ravlen::drive_detail
