/*
 * Checks how recovery names its output files, picks and vets the destination folder, and copies
 * data out. The first tests feed plain strings to the naming helpers and compare exact results.
 * The destination tests then build real disks from image files through loop devices, because the
 * disk lookup asks the kernel and cannot be satisfied by a made-up path. The last test runs whole
 * recoveries of large files and watches the process's peak memory. Tests that need root, a loop
 * device, a mount, an outside tool or a resettable memory peak skip themselves where it is not
 * available.
 */
#include "recovery/recovery.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/fs_oracle.h"
#include "support/test_system.h"

namespace ravlen {
namespace {
namespace fs = std::filesystem;
using detail::_safe_output_name;
using detail::_whole_disk_id;
using testing::TempDir;

TEST(RecoveryNames, SafeOutputName) {
    // The expected names fix the order of the rules: the text after the last slash or backslash is
    // taken first, then forbidden and control characters go, then dots and spaces at the ends.
    // "a/b\c:d?.txt" becomes "c:d?.txt", then "cd.txt". Whatever ends up with an empty stem gets
    // the fallback name, and an extension survives that. The runs of 0x80 and 0xBF are UTF-8
    // continuation bytes without a lead byte, so an overlong run contains no place where a
    // character starts.
    const std::pair<std::string, std::string> cases[] = {
        {"a/b\\c:d?.txt", "cd.txt"},
        {"...", "recovered_file"},
        {"<>:\"|?*", "recovered_file"},
        {" . name.txt . ", "name.txt"},
        {"tab\there\x01.txt", "tabhere.txt"},
        {"dir/", "recovered_file"},
        {"r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt"},
        {"..\\..\\etc\\passwd", "passwd"},
        {std::string(201, '\x80'), "recovered_file"},
        {std::string(300, '\xBF') + ".jpg", "recovered_file.jpg"},
    };
    for (const auto& [raw, safe] : cases) EXPECT_EQ(_safe_output_name(raw), safe) << raw;
}

TEST(RecoveryNames, OverlongNamesFitAFileSystemAndKeepTheirExtension) {
    std::string name;
    for (int i = 0; i < 120; ++i) name += "\xE6\x97\xA5";  // 360 bytes of one three-byte character
    const std::string safe = _safe_output_name(name + ".jpeg");
    EXPECT_LE(safe.size(), 200u);
    EXPECT_EQ(safe.substr(safe.size() - 5), ".jpeg");
    // The stem consists of three-byte characters only, so a remainder here would mean that the
    // shortening split one of them and left invalid UTF-8.
    EXPECT_EQ((safe.size() - 5) % 3, 0u) << "cut inside a character";
}

TEST(RecoveryNames, DedupAgainstTheRequestAndTheFolder) {
    TempDir dir;
    testing::write_file(dir / "photo.jpg", "existing");
    // The link's target does not exist, so an existence test that follows links would call the
    // name free although the link occupies it.
    fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
    detail::OutputNames names(dir.path());
    // The file on disk takes the plain name. The next call gets (3) although no "photo (2).jpg"
    // was ever written, so names already handed out must count as taken too. The number goes
    // before the last extension only, hence "archive.tar (2).gz".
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
    // Copied into a string before HOME is changed, because setenv may invalidate the pointer that
    // getenv returned.
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/home/someone", 1);
    // The number passed in appears only in the default folder's name; a folder given by the user
    // ignores it.
    EXPECT_EQ(recovery_output_dir("", 1700000000), "/home/someone/Desktop/Ravlen_Recovered_1700000000");
    EXPECT_EQ(recovery_output_dir("~/saved", 1), "/home/someone/saved");
    EXPECT_EQ(recovery_output_dir("~", 1), "/home/someone");
    ::setenv("HOME", old_home.c_str(), 1);

    // The tally holds the total and the failures, and the summary derives the successes: 3 and 1
    // give 2 of 3.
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
    // The image and the destination share a folder and therefore a disk, yet this is allowed: the
    // source is an ordinary file, not a device.
    EXPECT_FALSE(is_unsafe_output_dir((dir / "out").string(), (dir / "disk.img").string()));
    // A source whose disk cannot be determined never refuses.
    EXPECT_FALSE(is_unsafe_output_dir((dir / "out").string(), "/dev/null"));
    EXPECT_FALSE(is_unsafe_output_dir((dir / "out").string(), "/dev/no-such-device"));
}

// An MBR with one Linux partition from sector 2048 to the end of an image of `sectors` sectors.
void write_partitioned_image(const fs::path& path, std::uint32_t sectors) {
    // The sector count must exceed 2048, or the unsigned subtraction for the partition's length
    // wraps around.
    std::string image(static_cast<std::size_t>(sectors) * 512, '\0');
    const auto le32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // The first partition entry starts at byte 446: its type is at offset 4, its first sector at 8
    // and its sector count at 12. With 16384 sectors the count is 14336.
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

    // Declared after the loop device and the temporary folder, so it is destroyed before both of
    // them.
    testing::Mount mount({"mount", "-t", "ext4", loop.path(), (dir / "mnt").string()}, dir / "mnt");
    if (!mount.ok()) GTEST_SKIP() << "ext4 cannot be mounted here";
    fs::create_directories(dir / "mnt" / "sub");
    EXPECT_EQ(_whole_disk_id((dir / "mnt" / "sub").string()), disk);
    // A raw scan of the disk refuses a destination on it, even one that does not exist yet; a
    // destination elsewhere is fine.
    EXPECT_TRUE(is_unsafe_output_dir((dir / "mnt" / "new" / "deeper").string(), loop.path()));
    EXPECT_TRUE(is_unsafe_output_dir((dir / "mnt").string(), loop.path()));
    // This folder holds the loop device's backing file, but its own filesystem is not on the loop
    // device, so the two ids differ.
    EXPECT_FALSE(is_unsafe_output_dir((dir / "elsewhere").string(), loop.path()));
}

TEST(RecoveryDestination, PartitionsBelongToTheirDisk) {
    if (!testing::running_as_root()) GTEST_SKIP() << "loop devices need root";
    TempDir dir;
    write_partitioned_image(dir / "disk.img", 16384);
    testing::LoopDevice loop(dir / "disk.img", true);
    if (!loop.ok()) GTEST_SKIP() << "no loop device available";
    const std::string partition = loop.path() + "p1";
    // The partition's node may appear only some time after the image is attached, so it is polled
    // for.
    if (!testing::eventually([&] { return fs::exists(partition); }, 2.0)) {
        GTEST_SKIP() << "this kernel shows no partitions of loop devices";
    }
    EXPECT_EQ(_whole_disk_id(partition), fs::path(loop.path()).filename().string());
}

// The largest resident memory this process has had since the last reset (Linux), in bytes.
std::optional<std::int64_t> peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The value is in kB, and stoll skips the padding and stops at the unit: "VmHWM:  5120 kB"
        // gives 5242880.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return std::nullopt;
}

// A gigabyte from every kind of source (a FAT chain, NTFS runs, a raw range) over a sparse
// image: written whole, while the process's memory stays within a few dozen MiB of where it was.
TEST(RecoveryMemory, AGigabyteStreamsThroughWithFlatMemory) {
    if (!test::tool_available("mkfs.fat")) GTEST_SKIP() << "dosfstools needed";
    if (!std::ofstream("/proc/self/clear_refs") || !peak_resident_bytes()) GTEST_SKIP() << "no peak memory reset here";
    constexpr std::int64_t gib = std::int64_t{1} << 30;
    // Must equal the 64 sectors of 512 bytes that mkfs.fat is given below.
    constexpr std::int64_t cluster = 32768;
    TempDir dir;
    const std::string image = (dir / "big.img").string();
    ASSERT_TRUE(test::run_command("truncate -s 1100M '" + image + "' && mkfs.fat -F 32 -s 64 '" + image + "' >/dev/null"));
    // A chain of 32,768 clusters from cluster 3 in the first FAT; a mark at the file's start and
    // end, the rest of it sparse zeros.
    Bytes boot(512);
    {
        std::ifstream in(image, std::ios::binary);
        in.read(reinterpret_cast<char*>(boot.data()), 512);
    }
    const std::int64_t fat_at = std::int64_t{le16(boot, 14)} * 512;
    // The data area follows the reserved sectors and all copies of the FAT; its first cluster has
    // number 2.
    const std::int64_t heap_at = fat_at + std::int64_t{boot[16]} * le32(boot, 36) * 512;
    const std::uint32_t clusters = gib / cluster;
    Bytes chain(4 * static_cast<std::size_t>(clusters));
    for (std::uint32_t i = 0; i < clusters; ++i) {
        // Entry i belongs to cluster 3 + i and names the one after it, so the first holds 4; the
        // last, for cluster 32770, holds the end-of-chain mark.
        const std::uint32_t next = i + 1 == clusters ? 0x0FFFFFFF : 3 + i + 1;
        for (int b = 0; b < 4; ++b) chain[4 * i + b] = static_cast<std::uint8_t>(next >> (8 * b));
    }
    const std::int64_t data_at = heap_at + cluster;  // cluster 3
    {
        std::fstream io(image, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(fat_at + 4 * 3);
        io.write(reinterpret_cast<const char*>(chain.data()), static_cast<std::streamsize>(chain.size()));
        io.seekp(data_at);
        io << "FIRST";
        io.seekp(data_at + gib - 4);
        io << "LAST";
    }
    const fs::path shm = "/dev/shm";
    const bool in_memory_folder = fs::is_directory(shm) && ::access(shm.c_str(), W_OK) == 0;
    struct Case { const char* name; Json keys; };
    // All three records describe the same gigabyte. The NTFS run counts whole clusters from the
    // start of the image, so it meets the "FIRST" mark only if data_at is a multiple of the
    // cluster size.
    const Case cases[] = {
        {"fat.bin", {{"start_cluster", 3}}},
        {"ntfs.bin", {{"data_runs", Json::array({Json::array({clusters, data_at / cluster})})}, {"sectors_per_cluster", 64}, {"bytes_per_sector", 512}}},
        {"raw.bin", {{"byte_offset", data_at}}},
    };
    for (const Case& c : cases) {
        FoundFile record = c.keys;
        record["filename"] = c.name;
        record["path"] = std::string("/") + c.name;
        record["size"] = gib;
        record["source_path"] = image;
        // Written to memory-backed files where there are some: the test measures the process, not the disk.
        const fs::path out = in_memory_folder ? shm / ("ravlen_recover_" + std::to_string(::getpid())) : dir / "out";
        fs::create_directories(out);
        // Resets the peak. The temporary stream closes at the end of this statement, so the write
        // has reached the kernel before the baseline is read.
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::int64_t baseline = *peak_resident_bytes();
        const RecoveryTally tally = recover_records({record}, out);
        // Read before the output is checked, so that the checks cannot add to the measured peak.
        const std::int64_t peak = *peak_resident_bytes();
        EXPECT_EQ(tally.summary(), "Successfully recovered 1 of 1 files!") << c.name;
#if defined(__SANITIZE_ADDRESS__)
        (void)peak;  // the sanitizer's allocator holds freed memory back in quarantine: sizes only
#else
        EXPECT_LT(peak - baseline, 48 << 20) << c.name << ": peak memory grew by " << (peak - baseline) / 1048576 << " MiB";
#endif
        const fs::path file = out / c.name;
        EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(gib)) << c.name;
        std::ifstream in(file, std::ios::binary);
        std::string first(5, '\0'), last(4, '\0');
        in.read(first.data(), 5);
        in.seekg(gib - 4);
        in.read(last.data(), 4);
        EXPECT_EQ(first + last, "FIRSTLAST") << c.name;
        // Frees the gigabyte before the next case, which matters most when the folder is backed by
        // memory.
        fs::remove_all(out);
    }
}

}  // namespace
}  // namespace ravlen
