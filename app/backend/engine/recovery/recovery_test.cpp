#include "recovery/recovery.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/test_system.h"

namespace ravlen {
namespace {
namespace fs = std::filesystem;
using detail::_safe_output_name;
using detail::_whole_disk_id;
using testing::TempDir;

TEST(RecoveryNames, SafeOutputName) {
    const std::pair<std::string, std::string> cases[] = {
        {"a/b\\c:d?.txt", "cd.txt"},
        {"...", "recovered_file"},
        {"<>:\"|?*", "recovered_file"},
        {" . name.txt . ", "name.txt"},
        {"tab\there\x01.txt", "tabhere.txt"},
        {"dir/", "recovered_file"},
        {"r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt"},
        {"..\\..\\etc\\passwd", "passwd"},
    };
    for (const auto& [raw, safe] : cases) EXPECT_EQ(_safe_output_name(raw), safe) << raw;
}

TEST(RecoveryNames, OverlongNamesFitAFileSystemAndKeepTheirExtension) {
    std::string name;
    for (int i = 0; i < 120; ++i) name += "\xE6\x97\xA5";  // 360 bytes of one three-byte character
    const std::string safe = _safe_output_name(name + ".jpeg");
    EXPECT_LE(safe.size(), 200u);
    EXPECT_EQ(safe.substr(safe.size() - 5), ".jpeg");
    EXPECT_EQ((safe.size() - 5) % 3, 0u) << "cut inside a character";
}

TEST(RecoveryNames, DedupAgainstTheRequestAndTheFolder) {
    TempDir dir;
    testing::write_file(dir / "photo.jpg", "existing");
    fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
    detail::OutputNames names(dir.path());
    EXPECT_EQ(names._dedup("photo.jpg"), "photo (2).jpg");
    EXPECT_EQ(names._dedup("photo.jpg"), "photo (3).jpg");
    EXPECT_EQ(names._dedup("README"), "README");
    EXPECT_EQ(names._dedup("README"), "README (2)");
    EXPECT_EQ(names._dedup("archive.tar.gz"), "archive.tar.gz");
    EXPECT_EQ(names._dedup("archive.tar.gz"), "archive.tar (2).gz");
    EXPECT_EQ(names._dedup("dangling.txt"), "dangling (2).txt");
}

TEST(RecoveryDestination, OutputFolderAndSummary) {
    EXPECT_EQ(recovery_output_dir("  /mnt/usb/out \n", 5), "/mnt/usb/out");
    EXPECT_EQ(recovery_output_dir("relative/out", 5), "relative/out");
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(recovery_output_dir("", 1700000000), "/home/someone/Desktop/Ravlen_Recovered_1700000000");
    EXPECT_EQ(recovery_output_dir("~/saved", 1), "/home/someone/saved");
    EXPECT_EQ(recovery_output_dir("~", 1), "/home/someone");
    ::setenv("HOME", old_home.c_str(), 1);

    EXPECT_EQ((RecoveryTally{0, 0}).summary(), "Successfully recovered 0 of 0 files!");
    EXPECT_EQ((RecoveryTally{3, 1}).summary(),
              "Successfully recovered 2 of 3 files! 1 could not be recovered \xE2\x80\x94 see the matching "
              ".RECOVERY_FAILED.txt note(s).");
}

TEST(RecoveryDestination, FolderAndImageSourcesAreNeverRefused) {
    TempDir dir;
    testing::write_file(dir / "disk.img", std::string(4096, '\0'));
    EXPECT_FALSE(is_unsafe_output_dir((dir / "out").string(), ""));
    EXPECT_FALSE(is_unsafe_output_dir((dir / "out").string(), dir.path().string()));
    EXPECT_FALSE(is_unsafe_output_dir((dir / "out").string(), (dir / "disk.img").string()));
    // A source whose disk cannot be determined never refuses.
    EXPECT_FALSE(is_unsafe_output_dir((dir / "out").string(), "/dev/null"));
    EXPECT_FALSE(is_unsafe_output_dir((dir / "out").string(), "/dev/no-such-device"));
}

// An MBR with one Linux partition from sector 2048 to the end of an image of `sectors` sectors.
void write_partitioned_image(const fs::path& path, std::uint32_t sectors) {
    std::string image(static_cast<std::size_t>(sectors) * 512, '\0');
    const auto le32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    image[446 + 4] = static_cast<char>(0x83);
    le32(446 + 8, 2048);
    le32(446 + 12, sectors - 2048);
    image[510] = static_cast<char>(0x55);
    image[511] = static_cast<char>(0xAA);
    testing::write_file(path, image);
}

TEST(RecoveryDestination, WholeDiskOfDevicesAndFoldersOnLinux) {
    if (!testing::running_as_root()) GTEST_SKIP() << "loop devices and mounts need root";
    TempDir dir;
    testing::write_file(dir / "disk.img", std::string(8u << 20, '\0'));
    ASSERT_TRUE(testing::run_ok({"mkfs.ext4", "-q", "-F", (dir / "disk.img").string()}));
    testing::LoopDevice loop(dir / "disk.img");
    if (!loop.ok()) GTEST_SKIP() << "no loop device available";
    const std::string disk = fs::path(loop.path()).filename().string();
    EXPECT_EQ(_whole_disk_id(loop.path()), disk);
    EXPECT_EQ(_whole_disk_id("/dev/null"), "");
    EXPECT_EQ(_whole_disk_id((dir / "missing").string()), "");

    testing::Mount mount({"mount", "-t", "ext4", loop.path(), (dir / "mnt").string()}, dir / "mnt");
    if (!mount.ok()) GTEST_SKIP() << "ext4 cannot be mounted here";
    fs::create_directories(dir / "mnt" / "sub");
    EXPECT_EQ(_whole_disk_id((dir / "mnt" / "sub").string()), disk);
    // A raw scan of the disk refuses a destination on it, even one that does not exist yet; a
    // destination elsewhere is fine.
    EXPECT_TRUE(is_unsafe_output_dir((dir / "mnt" / "new" / "deeper").string(), loop.path()));
    EXPECT_TRUE(is_unsafe_output_dir((dir / "mnt").string(), loop.path()));
    EXPECT_FALSE(is_unsafe_output_dir((dir / "elsewhere").string(), loop.path()));
}

TEST(RecoveryDestination, PartitionsBelongToTheirDisk) {
    if (!testing::running_as_root()) GTEST_SKIP() << "loop devices need root";
    TempDir dir;
    write_partitioned_image(dir / "disk.img", 16384);
    testing::LoopDevice loop(dir / "disk.img", true);
    if (!loop.ok()) GTEST_SKIP() << "no loop device available";
    const std::string partition = loop.path() + "p1";
    if (!testing::eventually([&] { return fs::exists(partition); }, 2.0)) {
        GTEST_SKIP() << "this kernel shows no partitions of loop devices";
    }
    EXPECT_EQ(_whole_disk_id(partition), fs::path(loop.path()).filename().string());
}

}  // namespace
}  // namespace ravlen
