/*
 * Checks the scanner's listing, sizing and device lookup against folder trees built for a test,
 * recorded sysfs and mountinfo data, and real loop devices. The detail functions take their root
 * folder or text as arguments, so most tests hand them prepared input and compare the records that
 * come back, often as dumped JSON so that key order counts too. Tests on the TempTree fixture
 * share one path per process and rebuild it each time, so within a process they have to run one
 * after another. Tests that depend on rights, tools or kernel support skip themselves where these
 * are lacking.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/process.h"
#include "core/text.h"
#include "device_scanner/device_scanner.h"
#include "io/raw_stream.h"
#include "support/test_system.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a test its own empty folder tree below the system's temporary folder. The process number
// in the name keeps test programs running at the same time apart.
class TempTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ravlen_devices_" + std::to_string(::getpid()));
        // A run that was killed may have left a tree under the same process number; without this
        // its folders would show up in the listings.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        // A folder without rights cannot be listed, so remove_all could not empty it. Rights are
        // given back first, and errors are dropped because clean-up should not fail a test.
        for (const auto& locked : locked_) fs::permissions(locked, fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }
    fs::path make_dir(const fs::path& relative) {
        fs::create_directories(root_ / relative);
        return root_ / relative;
    }
    // The parent folder must exist already, since a stream does not create it. The temporary
    // stream closes at the end of its statement, so the file has its full length when the path is
    // returned.
    fs::path make_file(const fs::path& relative, std::size_t size) {
        std::ofstream(root_ / relative, std::ios::binary) << std::string(size, 'x');
        return root_ / relative;
    }
    std::vector<std::string> paths_of(const std::vector<DriveTarget>& targets) {
        std::vector<std::string> out;
        for (const auto& t : targets) out.push_back(t["path"].get<std::string>());
        return out;
    }
    fs::path root_;
    // Folders whose rights a test took away. A test adds them here so that TearDown can unlock
    // them before deleting the tree.
    std::vector<fs::path> locked_;
};

// The record as the page must receive it, keys in this order.
std::string target_text(const std::string& id, const std::string& name, const std::string& path, const char* type,
                        const char* filesystem, const char* size) {
    // Keys are dumped in the order they are set here, so moving one of these lines changes the
    // text and fails the comparisons, even with equal values.
    DriveTarget t = Json::object();
    t["id"] = id;
    t["name"] = name;
    t["path"] = path;
    t["type"] = type;
    t["filesystem"] = filesystem;
    t["size"] = size;
    t["status"] = "Ready";
    t["requires_root"] = false;
    return t.dump();
}

using MediaWalk = TempTree;

TEST_F(MediaWalk, EveryFolderAtAnyDepthAndNothingElse) {
    // /media/<user>/<label> with folders inside the drive, an image file, a link to a folder
    // and an empty second user.
    const fs::path media = make_dir("media");
    make_dir("media/alice/USB/Photos/2020/Summer");
    make_dir("media/alice/USB/Docs");
    make_dir("media/bob");
    make_file("media/alice/USB/disk.img", 4096);
    make_file("media/alice/USB/Photos/a.jpg", 10);
    // A walk that entered this link would also report PhotosLink/2020 and PhotosLink/2020/Summer,
    // and the comparison with the eight expected paths would fail.
    fs::create_directory_symlink(media / "alice/USB/Photos", media / "alice/USB/PhotosLink");
    // The target does not exist, so the link leads to no folder and must be missing from the list.
    fs::create_symlink(media / "missing", media / "alice/USB/Dangling");

    const auto targets = detail::media_targets(media);
    auto paths = paths_of(targets);
    // Gives a folder's position in the walk, which is also its index in targets. It needs paths in
    // walk order, which is why a copy is sorted further down. A path that was not listed gives
    // paths.size(), past the last valid index.
    const auto at = [&](const char* relative) {
        return std::find(paths.begin(), paths.end(), (media / relative).string()) - paths.begin();
    };
    std::vector<std::string> expected;
    for (const char* relative : {"alice", "bob", "alice/USB", "alice/USB/Photos", "alice/USB/Docs",
                                 "alice/USB/PhotosLink", "alice/USB/Photos/2020", "alice/USB/Photos/2020/Summer"}) {
        expected.push_back((media / relative).string());
    }
    auto sorted = paths;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);  // the link is listed but not entered; files never are

    // Parents come before their children, and a folder's subfolders are listed together
    // before the walk goes deeper.
    EXPECT_LT(at("alice"), at("alice/USB"));
    // The system may list alice and bob in either order, but both have to come before anything
    // inside alice, because siblings are listed before the walk goes deeper.
    EXPECT_LT(at("bob"), at("alice/USB"));
    EXPECT_LT(at("alice/USB"), at("alice/USB/Photos"));
    for (const char* sibling : {"alice/USB/Photos", "alice/USB/Docs", "alice/USB/PhotosLink"}) {
        EXPECT_LT(at(sibling), at("alice/USB/Photos/2020"));
    }
    EXPECT_LT(at("alice/USB/Photos/2020"), at("alice/USB/Photos/2020/Summer"));

    const std::string usb = (media / "alice/USB").string();
    EXPECT_EQ(targets[at("alice/USB")].dump(),
              target_text("lin_" + std::to_string(detail::path_hash(usb)), "\xF0\x9F\x94\x8C Mounted Drive: USB", usb,
                          "External Drive", "Mounted Volume", "External Volume"));

    // Counts records per id. Two folders sharing an id would collapse into one entry, leaving the
    // map smaller than the list.
    std::map<std::string, int> ids;
    for (const auto& t : targets) ++ids[t["id"].get<std::string>()];
    EXPECT_EQ(ids.size(), targets.size());
    EXPECT_EQ(detail::media_targets(media), targets);  // ids are stable
}

TEST_F(MediaWalk, UnlistableFolderIsPassedOver) {
    if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
    const fs::path media = make_dir("media");
    make_dir("media/u/locked/inner");
    make_dir("media/u/open/inner");
    fs::permissions(media / "u/locked", fs::perms::none);
    // Registered straight after the rights are removed, so that TearDown can still clear the tree
    // if a later step throws.
    locked_.push_back(media / "u/locked");
    auto paths = paths_of(detail::media_targets(media));
    std::sort(paths.begin(), paths.end());
    // The locked folder itself is expected, because listing its parent is enough to find it. Only
    // its content is absent, and the walk still goes on to its sibling "open".
    EXPECT_EQ(paths, (std::vector<std::string>{(media / "u").string(), (media / "u/locked").string(),
                                               (media / "u/open").string(), (media / "u/open/inner").string()}));
}

TEST_F(MediaWalk, NoMediaFolderMeansNoTargets) {
    EXPECT_TRUE(detail::media_targets(root_ / "missing").empty());
    // A root that is a plain file gives an empty list as well, not an exception.
    EXPECT_TRUE(detail::media_targets(make_file("plain", 1)).empty());
}

using VolumeListing = TempTree;

TEST_F(VolumeListing, ExternalVolumesThenTheHomeFolderOnce) {
    const fs::path volumes = make_dir("Volumes");
    make_dir("Volumes/Macintosh HD");
    make_dir("Volumes/.timemachine");
    make_dir("Volumes/USB STICK");
    make_file("Volumes/image.dmg", 10);
    // Links are followed when deciding what is a folder, so Alias is listed, under its own path
    // and not that of USB STICK.
    fs::create_directory_symlink(volumes / "USB STICK", volumes / "Alias");
    fs::create_symlink(volumes / "gone", volumes / "Dangling");
    const std::string home = make_dir("Users/me").string();

    const auto targets = detail::volume_targets(volumes, home);
    auto paths = paths_of(targets);
    // Two volumes and the home folder: the hidden folder, "Macintosh HD", the image file and the
    // dangling link are left out. The check stops the test on another count, as the lines below
    // index the records.
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths.back(), home);
    paths.pop_back();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{(volumes / "Alias").string(), (volumes / "USB STICK").string()}));

    const std::string stick = (volumes / "USB STICK").string();
    // The system decides which of the two volumes comes first, so the record is picked by its
    // path.
    const DriveTarget& stick_record = targets[targets[0]["path"] == stick ? 0 : 1];
    EXPECT_EQ(stick_record.dump(),
              target_text("vol_" + std::to_string(detail::path_hash(stick)),
                          "\xF0\x9F\x94\x8C External Drive / USB: USB STICK", stick, "External Drive",
                          "Mounted Volume", "External Volume"));
    EXPECT_EQ(targets.back().dump(),
              target_text("mac_user_home", "\xF0\x9F\x92\xBB Primary System Storage (" + home + ")", home,
                          "System Storage", "APFS Data Volume", "System Volume"));
}

TEST_F(VolumeListing, HomeListedOnceAndAloneWithoutVolumes) {
    const fs::path volumes = make_dir("Volumes");
    make_dir("Volumes/Data");
    const auto targets = detail::volume_targets(volumes, (volumes / "Data").string());
    ASSERT_EQ(targets.size(), 1u);
    // When home is itself a listed volume, the volume record stays and no "mac_user_home" record
    // is added.
    EXPECT_EQ(targets[0]["id"], "vol_" + std::to_string(detail::path_hash((volumes / "Data").string())));

    // A missing volumes folder still leaves the home record, for a path this test never creates.
    const auto alone = detail::volume_targets(root_ / "no-volumes", "/Users/me");
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0]["id"], "mac_user_home");
}

TEST(DeviceScanner, PathHashIsSignedAndSpreads) {
    EXPECT_EQ(detail::path_hash("/media/u/USB"), detail::path_hash(std::string("/media/u/USB")));
    EXPECT_NE(detail::path_hash("/media/u/USB"), detail::path_hash("/media/u/USC"));
    bool negative = false;
    // Stops at the first negative hash. With evenly spread sign bits, 64 paths without one are
    // practically impossible. Ids built from the hash can therefore contain a minus sign.
    for (int i = 0; i < 64 && !negative; ++i) negative = detail::path_hash("/media/" + std::to_string(i)) < 0;
    EXPECT_TRUE(negative);
}

TEST(DeviceScanner, WindowsDriveLetterRecords) {
    // The label counts in decimal units: 62000000000 bytes divided by 10^9 gives 62.0 GB, and
    // 41300000000 gives 41.3 GB free.
    const auto removable = detail::drive_letter_target('E', 2, 62000000000, 41300000000);
    ASSERT_TRUE(removable);
    EXPECT_EQ(removable->dump(), Json({{"id", "win_E"},
                                       {"name", "\U0001F50C Drive (E:)"},
                                       {"path", "E:\\"},
                                       {"type", "Removable Drive"},
                                       {"filesystem", "NTFS / FAT32 / exFAT"},
                                       {"size", "62.0 GB (41.3 GB free)"},
                                       {"status", "Ready"},
                                       {"requires_root", false}})
                                     .dump());
    // Totals of zero still give a record; only the drive type decides whether there is one.
    EXPECT_EQ((*detail::drive_letter_target('C', 3, 0, 0))["name"], "\U0001F4BD Drive (C:)");
    EXPECT_EQ((*detail::drive_letter_target('Z', 4, 0, 0))["type"], "Network Drive");
    for (unsigned other : {0u, 1u, 5u, 6u}) EXPECT_EQ(detail::drive_letter_target('D', other, 1, 1), std::nullopt);
}

TEST(DeviceScanner, NoRawPathBehindAFolderOnLinux) {
    // Holds as long as "/" and the temporary folder are not mounted from a FAT, exFAT or NTFS
    // device. On a machine where they are, a device path would come back.
    EXPECT_EQ(DeviceScanner::get_whole_disk_raw_path("/"), std::nullopt);
    EXPECT_EQ(DeviceScanner::get_whole_disk_raw_path(fs::temp_directory_path().string()), std::nullopt);
}

using DeviceSize = TempTree;

TEST_F(DeviceSize, ImagesFoldersAndOtherNodes) {
    const fs::path image = make_file("disk.img", 1234567);
    fs::create_symlink(image, root_ / "link.img");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    // A link reports the length of its target. The folder, /dev/null (a character device) and the
    // pipe are neither regular files nor block devices, so they give 0 without being opened.
    const std::pair<fs::path, std::int64_t> cases[] = {
        {image, 1234567},
        {root_ / "link.img", 1234567},
        {make_file("empty.img", 0), 0},
        {root_, 0},
        {root_ / "missing.img", 0},
        {"/dev/null", 0},
        {root_ / "pipe", 0},  // must not wait for a writer
    };
    for (const auto& [path, size] : cases) EXPECT_EQ(DeviceScanner::get_device_byte_size(path.string()), size) << path;
}

TEST_F(DeviceSize, LoopDeviceHasTheSizeOfItsImageAndReadsLikeIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    const fs::path image = root_ / "loop.img";
    {
        // The inner block closes the stream, so all 4 MiB are written out before losetup attaches
        // the file.
        std::ofstream out(image, std::ios::binary);
        // The pattern repeats every 251 bytes, which does not divide the 512-byte sector, so a
        // read that is one sector off returns different bytes.
        for (int i = 0; i < 4 * 1024 * 1024; ++i) out.put(static_cast<char>(i * 7 % 251));
    }
    ProcessResult attached;
    try {
        attached = run_process({"losetup", "--find", "--show", "--read-only", image.string()}, {.timeout = 30s});
    } catch (const OsError& e) {
        GTEST_SKIP() << "losetup: " << e.what();
    }
    if (!attached.ok()) GTEST_SKIP() << "no loop device here: " << attached.err;
    const std::string device(trim(attached.out));
    // Detaches the device however the test ends, including by an exception. The OsError is
    // swallowed because one leaving a destructor would end the program.
    struct Detach {
        std::string device;
        ~Detach() {
            try {
                run_process({"losetup", "--detach", device}, {.timeout = 30s});
            } catch (const OsError&) {
            }
        }
    } detach{device};

    EXPECT_EQ(DeviceScanner::get_device_byte_size(device), 4 * 1024 * 1024);
    // Declared after detach, so it is destroyed first and the device is no longer held open by it
    // when losetup detaches it.
    auto stream = open_raw_stream(device);
    // Offset 1000 lies inside a sector, not at its start. Byte i holds i * 7 % 251, so the three
    // bytes from there are 223, 230 and 237.
    stream->seek(1000);
    const Bytes bytes = stream->read(3);
    EXPECT_EQ(bytes, (Bytes{static_cast<std::uint8_t>(7000 % 251), static_cast<std::uint8_t>(7007 % 251),
                            static_cast<std::uint8_t>(7014 % 251)}));
}

TEST_F(DeviceSize, OpenRawStreamErrorsAreTyped) {
    // Asking for 10 bytes of a 5-byte file returns the 5 that exist; reaching the end is not an
    // error.
    EXPECT_EQ(open_raw_stream(make_file("a.img", 5).string())->read(10).size(), 5u);
    EXPECT_THROW(open_raw_stream((root_ / "missing.img").string()), NotFoundError);
    // Root may read a file whatever its mode, so the permission case is tried only without root.
    // The file needs no entry in locked_: deleting it takes rights on its folder, not on the file.
    if (::geteuid() != 0) {
        const fs::path secret = make_file("secret.img", 5);
        fs::permissions(secret, fs::perms::none);
        EXPECT_THROW(open_raw_stream(secret.string()), PermissionError);
    }
}


const fs::path SCANNER_TESTDATA = fs::path(RAVLEN_SOURCE_DIR) / "app/backend/engine/device_scanner/testdata";

// A file that cannot be opened gives an empty string, so callers have to check what they parsed
// from it.
std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(BlockDevices, RecordedSysfsTree) {
    const auto devices = detail::sysfs_block_devices(SCANNER_TESTDATA / "sysfs_block", "/dev");
    std::vector<std::string> seen;
    for (const auto& d : devices) {
        // Folds each device into one line so that a mismatch is readable. Sizes are sysfs sector
        // counts times 512: loop3 has 32768 sectors, hence 16777216 bytes. Partitions carry the
        // vendor, model and removable mark of their disk.
        seen.push_back(d.path + " " + d.disk + " " + std::to_string(d.size) + (d.partition ? " part" : "") +
                       (d.removable ? " removable" : "") + " [" + d.vendor + "|" + d.model + "]");
    }
    // Unused loop devices (size 0) and RAM disks are left out; each disk is followed by its partitions.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "/dev/loop3 loop3 16777216 [|]",
                        "/dev/loop3p1 loop3 14680064 part [|]",
                        "/dev/sda sda 21474836480 [ATA|QEMU HARDDISK]",
                        "/dev/sda1 sda 536870912 part [ATA|QEMU HARDDISK]",
                        "/dev/sda2 sda 20935868416 part [ATA|QEMU HARDDISK]",
                        "/dev/sdb sdb 32010928128 removable [SanDisk|Cruzer Blade]",
                        "/dev/sdb1 sdb 32009879552 part removable [SanDisk|Cruzer Blade]",
                        "/dev/vda vda 21474836480 [0x1af4|]",
                    }));
    EXPECT_TRUE(detail::sysfs_block_devices(SCANNER_TESTDATA / "no_such_folder", "/dev").empty());

    // Indexes follow the list above: 5 is the disk sdb, 6 its partition sdb1. Adding a device to
    // the recorded tree that sorts before them shifts both.
    const DriveTarget stick = detail::block_device_target(devices[5], "MBR: 1 partition", false, {});
    EXPECT_EQ(stick["name"], "\U0001F50C SanDisk Cruzer Blade (/dev/sdb)");
    EXPECT_EQ(stick["path"], "/dev/sdb");
    EXPECT_EQ(stick["type"], "Removable Disk");
    EXPECT_EQ(stick["filesystem"], "MBR: 1 partition");
    EXPECT_EQ(stick["size"], "32 GB");
    EXPECT_EQ(stick["requires_root"], false);
    // Refused without root: the filesystem text asks for permission and requires_root is set. The
    // name shows the mount point of the partition.
    const DriveTarget part = detail::block_device_target(devices[6], "", true, {"/media/user/MY STICK"});
    EXPECT_EQ(part["name"], "\u2514 Partition sdb1 (/media/user/MY STICK)");
    EXPECT_EQ(part["type"], "Partition");
    EXPECT_EQ(part["filesystem"], "Needs permission to read");
    EXPECT_EQ(part["requires_root"], true);
    EXPECT_EQ(part["mount_points"], Json::array({"/media/user/MY STICK"}));
    // Root refused by the system itself: rights would not help, so none are asked for.
    const DriveTarget locked = detail::block_device_target(devices[6], "", true, {}, true);
    EXPECT_EQ(locked["filesystem"], "The system refused to open this disk");
    EXPECT_EQ(locked["requires_root"], false);
    EXPECT_EQ(detail::block_device_target(devices[6], "exFAT", false, {}, true)["filesystem"], "exFAT");
}

TEST(BlockDevices, DiskNames) {
    // Builds a fixed disk that differs only in vendor and model, so the name is the one thing
    // under test.
    const auto named = [](std::string vendor, std::string model) {
        detail::BlockDevice disk;
        disk.name = "vda";
        disk.path = "/dev/vda";
        disk.vendor = std::move(vendor);
        disk.model = std::move(model);
        return detail::block_device_target(disk, "", false, {})["name"].get<std::string>();
    };
    EXPECT_EQ(named("ATA", "QEMU HARDDISK"), "\U0001F4BD ATA QEMU HARDDISK (/dev/vda)");
    EXPECT_EQ(named("0x1af4", ""), "\U0001F4BD Virtual disk (/dev/vda)");  // virtio: a bus id, no model
    // The bus id is dropped from the name even when there is a model to show.
    EXPECT_EQ(named("0x1af4", "Data"), "\U0001F4BD Data (/dev/vda)");
    EXPECT_EQ(named("0x8086", ""), "\U0001F4BD Disk (/dev/vda)");
    EXPECT_EQ(named("", ""), "\U0001F4BD Disk (/dev/vda)");
}

TEST(BlockDevices, TheDeviceBehindAMountedFolder) {
    const auto mounts = detail::parse_mountinfo(read_text(SCANNER_TESTDATA / "mountinfo.txt"));
    // Stops here if the recorded file is missing or parsed differently, before mounts[2] is read.
    ASSERT_EQ(mounts.size(), 6u);
    EXPECT_EQ(mounts[2].mount_point, "/media/user/MY STICK");  // octal escapes undone
    // Keys are major:minor numbers as stat reports them for a folder. FUSE mounts have major 0,
    // which names no disk, so the device must come from the mount's source, as for 0:52.
    const std::map<std::string, std::optional<std::string>> cases = {
        {"8:17", "/dev/sdb1"},   // vfat
        {"0:52", "/dev/loop3"},  // fuseblk: exfat-fuse, ntfs-3g
        {"8:18", "/dev/sdb2"},   // ntfs3
        {"254:1", std::nullopt}, // the system's ext4: no raw pass
        {"0:23", std::nullopt},  // tmpfs
        {"0:53", std::nullopt},  // FUSE without a device
        {"9:9", std::nullopt},   // not mounted
    };
    for (const auto& [device, want] : cases) EXPECT_EQ(detail::raw_device_for_mount(mounts, device), want) << device;
    // Lines that do not parse are dropped without failing the rest. The last one stops before the
    // " - " separator that precedes the filesystem type and source.
    EXPECT_TRUE(detail::parse_mountinfo("garbage\n\n22 1 254:1 / / rw\n").empty());
}


TEST(BlockDevices, ARealLoopDeviceIsListedWithItsTable) {
    if (!testing::running_as_root()) GTEST_SKIP() << "loop devices need root";
    if (std::system("command -v sfdisk >/dev/null 2>&1") != 0) GTEST_SKIP() << "sfdisk is not installed";
    testing::TempDir dir;
    const fs::path image = dir / "disk.img";
    // resize_file needs an existing file, so an empty one is created first and then stretched to 8
    // MiB.
    std::ofstream(image).close();
    fs::resize_file(image, 8 << 20);
    // Writes a GPT with a single 4 MiB partition, leaving its start to sfdisk.
    ASSERT_EQ(std::system(("printf 'label: gpt\\n,4MiB\\n' | sfdisk -q " + image.string() + " >/dev/null").c_str()), 0);
    testing::LoopDevice loop(image, true);
    if (!loop.ok()) GTEST_SKIP() << "no loop device available";
    // The kernel may add the partition node a little after the disk, so this waits for it before
    // sysfs is read. The result is kept, not asserted, so the disk itself is still checked on
    // kernels that show no partitions.
    const bool partition_shown = testing::eventually([&] { return fs::exists(loop.path() + "p1"); }, 2.0);

    // Only the loop device is opened: the machine's own disks are left alone.
    std::map<std::string, detail::BlockDevice> by_path;
    for (const auto& d : detail::sysfs_block_devices("/sys/block", "/dev")) by_path[d.path] = d;
    // Needed before the lookup below: operator[] on a missing key would insert a blank device and
    // hide the real cause.
    ASSERT_TRUE(by_path.count(loop.path()));
    const detail::BlockDevice& disk = by_path[loop.path()];
    EXPECT_EQ(disk.size, 8 << 20);
    EXPECT_FALSE(disk.partition);
    EXPECT_EQ(detail::read_device_contents(disk.path, disk.size), std::make_pair(std::string("GPT: 1 partition"), false));
    if (!partition_shown) GTEST_SKIP() << "this kernel shows no partitions of loop devices";
    ASSERT_TRUE(by_path.count(loop.path() + "p1"));
    EXPECT_TRUE(by_path[loop.path() + "p1"].partition);
    // The partition has its own size, 4194304 bytes, not the 8388608 of the disk.
    EXPECT_EQ(by_path[loop.path() + "p1"].size, 4 << 20);
}

}  // namespace
}  // namespace ravlen
