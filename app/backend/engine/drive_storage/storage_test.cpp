#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "drive_tester/drive_tester.h"
#include "drive_tester/patterns.h"
#include "drive_storage/drive_storage.h"

namespace ravlen::drive_detail {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "ravlen_storage_XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    fs::path path_;
};

RunId fixed_run() {
    RunId id{};
    id.fill(7);
    return id;
}

TEST(Storage, FileNames) {
    EXPECT_EQ(segment_file_name(TEST_FILENAME, 0), "RavlenDriveTest_SAFE_TO_DELETE_1.tmp");
    EXPECT_EQ(segment_file_name(TEST_FILENAME, 1), "RavlenDriveTest_SAFE_TO_DELETE_2.tmp");
    EXPECT_EQ(point_file_name(TEST_FILENAME, 1099511627776), "RavlenDriveTest_SAFE_TO_DELETE_at_1099511627776.tmp");
    EXPECT_EQ(point_file_name(TEST_FILENAME, 4096), "RavlenDriveTest_SAFE_TO_DELETE_at_4096.tmp");
}

// A write across a segment boundary lands in both files; reads stop where this run's data ends.
TEST(Storage, SegmentedFileSplitsAtSegmentBoundaries) {
    TempDir dir;
    const std::uint64_t at = 1069547520;  // 4 MiB before the end of the first segment
    const Bytes data = _self_describing_chunk(at, 8 << 20, fixed_run());
    {
        SegmentedFile file(dir.path().string(), TEST_FILENAME);
        file.pwrite(at, data);
        file.fsync_at(at);
        file.fsync_at(at + (6 << 20));
        EXPECT_EQ(fs::file_size(dir.path() / "RavlenDriveTest_SAFE_TO_DELETE_1.tmp"), 1073741824u);
        EXPECT_EQ(fs::file_size(dir.path() / "RavlenDriveTest_SAFE_TO_DELETE_2.tmp"), 4u << 20);
        EXPECT_EQ(file.pread(at, data.size()), data);
        // Unaligned ranges come back exactly, though uncached reads work on aligned windows.
        const Bytes inner = file.pread(at + 4094, 10000);
        EXPECT_EQ(inner, Bytes(data.begin() + 4094, data.begin() + 14094));
        // Never written in this run: nothing; running into an unwritten segment: the first part.
        EXPECT_TRUE(file.pread(3 * FILE_CHUNK_SIZE, 4096).empty());
        EXPECT_EQ(file.pread(FILE_CHUNK_SIZE + (4 << 20) - 4096, FILE_CHUNK_SIZE).size(), 4096u);
        file.close();
        EXPECT_TRUE(file.pread(at, 4096).empty());  // closed handles read nothing
        file.remove_all();
    }
    EXPECT_TRUE(dir.names().empty());
}

// Whatever sits at a test file's name (a leftover file, a link to a file elsewhere, a dangling
// link) is neither opened nor followed: the test takes the next free name, and removes only what
// it created.
TEST(Storage, TestFilesAreAlwaysNewAndOpenFailuresReachTheCaller) {
    TempDir dir;
    TempDir elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    std::ofstream(victim) << "precious";
    std::ofstream(dir.path() / "RavlenDriveTest_SAFE_TO_DELETE_1.tmp") << std::string(100000, 'x');
    fs::create_symlink(victim, dir.path() / "RavlenDriveTest_SAFE_TO_DELETE_1 (2).tmp");
    fs::create_symlink(elsewhere.path() / "created", dir.path() / "RavlenDriveTest_SAFE_TO_DELETE_at_8192.tmp");
    const std::vector<std::string> planted = dir.names();
    {
        SegmentedFile file(dir.path().string(), TEST_FILENAME);
        file.pwrite(0, Bytes(4096, 1));
        EXPECT_EQ(file.pread(0, 8192), Bytes(4096, 1));
        EXPECT_EQ(fs::file_size(dir.path() / "RavlenDriveTest_SAFE_TO_DELETE_1 (3).tmp"), 4096u);
        PointFileSet points(dir.path().string(), TEST_FILENAME);
        points.pwrite(8192, Bytes(300, 2));
        points.pwrite(8192, Bytes(100, 3));  // the set's own file again, rewritten
        EXPECT_EQ(points.pread(8192, 4096), Bytes(100, 3));
        EXPECT_EQ(fs::file_size(dir.path() / "RavlenDriveTest_SAFE_TO_DELETE_at_8192 (2).tmp"), 100u);
        file.close();
        file.remove_all();
        points.remove_all();
    }
    EXPECT_EQ(dir.names(), planted);
    EXPECT_EQ(fs::file_size(dir.path() / "RavlenDriveTest_SAFE_TO_DELETE_1.tmp"), 100000u);
    EXPECT_EQ(fs::file_size(victim), 8u);
    EXPECT_FALSE(fs::exists(elsewhere.path() / "created"));

    SegmentedFile nowhere((dir.path() / "missing").string(), TEST_FILENAME);
    EXPECT_THROW(nowhere.pwrite(0, Bytes(16, 0)), NotFoundError);
    EXPECT_NO_THROW(nowhere.fsync_at(0));  // no segment, nothing to flush
}

TEST(Storage, PointFilesHoldOneOffsetEach) {
    TempDir dir;
    PointFileSet points(dir.path().string(), TEST_FILENAME);
    points.pwrite(1099511627776, Bytes(4096, 0xAB));
    points.pwrite(8192, Bytes(100, 0xCD));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"RavlenDriveTest_SAFE_TO_DELETE_at_1099511627776.tmp",
                                                     "RavlenDriveTest_SAFE_TO_DELETE_at_8192.tmp"}));
    EXPECT_EQ(fs::file_size(dir.path() / "RavlenDriveTest_SAFE_TO_DELETE_at_1099511627776.tmp"), 4096u);
    EXPECT_EQ(points.pread(1099511627776, 4096), Bytes(4096, 0xAB));
    EXPECT_EQ(points.pread(8192, 4096), Bytes(100, 0xCD));  // only what was written
    EXPECT_TRUE(points.pread(4096, 4096).empty());          // never written: nothing, and no file
    EXPECT_EQ(dir.names().size(), 2u);
    points.close();
    points.remove_all();
    EXPECT_TRUE(dir.names().empty());

    PointFileSet nowhere((dir.path() / "missing").string(), TEST_FILENAME);
    EXPECT_THROW(nowhere.pwrite(0, Bytes(16, 0)), NotFoundError);
}

// On a filesystem that refuses O_DIRECT (ramfs), verification reads fall back to buffered reads
// around dropped pages, and still return exactly what was written.
TEST(Storage, ReadsFallBackWhereUncachedReadsAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting ramfs needs root";
    TempDir dir;
    if (::mount("none", dir.path().c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "ramfs is not available";
    {
        SegmentedFile file(dir.path().string(), TEST_FILENAME);
        const Bytes data = _self_describing_chunk(1000, 300000, fixed_run());
        file.pwrite(1000, data);
        file.fsync_at(1000);
        EXPECT_EQ(file.pread(1000, data.size()), data);
        EXPECT_EQ(file.pread(5000, 100), Bytes(data.begin() + 4000, data.begin() + 4100));
        file.close();
        file.remove_all();
    }
    EXPECT_TRUE(dir.names().empty());
    ::umount2(dir.path().c_str(), MNT_DETACH);
}

TEST(Storage, VolumeSpace) {
    TempDir dir;
    const VolumeSpace space = volume_space(dir.path().string());
    EXPECT_GT(space.total, 0);
    EXPECT_GE(space.total, space.used);
    EXPECT_GE(space.total, space.free);
    EXPECT_THROW(volume_space((dir.path() / "missing").string()), NotFoundError);
    EXPECT_THROW(volume_space(""), NotFoundError);
}

}  // namespace
}  // namespace ravlen::drive_detail
