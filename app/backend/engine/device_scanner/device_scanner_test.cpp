#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/process.h"
#include "common/text.h"
#include "device_scanner/device_scanner.h"
#include "io/raw_stream.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ravlen_devices_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        for (const auto& locked : locked_) fs::permissions(locked, fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }
    fs::path make_dir(const fs::path& relative) {
        fs::create_directories(root_ / relative);
        return root_ / relative;
    }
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
    std::vector<fs::path> locked_;
};

// The record as the page must receive it, keys in this order.
std::string target_text(const std::string& id, const std::string& name, const std::string& path, const char* type,
                        const char* filesystem, const char* size) {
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
    fs::create_directory_symlink(media / "alice/USB/Photos", media / "alice/USB/PhotosLink");
    fs::create_symlink(media / "missing", media / "alice/USB/Dangling");

    const auto targets = detail::media_targets(media);
    auto paths = paths_of(targets);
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
    locked_.push_back(media / "u/locked");
    auto paths = paths_of(detail::media_targets(media));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{(media / "u").string(), (media / "u/locked").string(),
                                               (media / "u/open").string(), (media / "u/open/inner").string()}));
}

TEST_F(MediaWalk, NoMediaFolderMeansNoTargets) {
    EXPECT_TRUE(detail::media_targets(root_ / "missing").empty());
    EXPECT_TRUE(detail::media_targets(make_file("plain", 1)).empty());
}

using VolumeListing = TempTree;

TEST_F(VolumeListing, ExternalVolumesThenTheHomeFolderOnce) {
    const fs::path volumes = make_dir("Volumes");
    make_dir("Volumes/Macintosh HD");
    make_dir("Volumes/.timemachine");
    make_dir("Volumes/USB STICK");
    make_file("Volumes/image.dmg", 10);
    fs::create_directory_symlink(volumes / "USB STICK", volumes / "Alias");
    fs::create_symlink(volumes / "gone", volumes / "Dangling");
    const std::string home = make_dir("Users/me").string();

    const auto targets = detail::volume_targets(volumes, home);
    auto paths = paths_of(targets);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths.back(), home);
    paths.pop_back();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{(volumes / "Alias").string(), (volumes / "USB STICK").string()}));

    const std::string stick = (volumes / "USB STICK").string();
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
    EXPECT_EQ(targets[0]["id"], "vol_" + std::to_string(detail::path_hash((volumes / "Data").string())));

    const auto alone = detail::volume_targets(root_ / "no-volumes", "/Users/me");
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0]["id"], "mac_user_home");
}

TEST(DeviceScanner, PathHashIsSignedAndSpreads) {
    EXPECT_EQ(detail::path_hash("/media/u/USB"), detail::path_hash(std::string("/media/u/USB")));
    EXPECT_NE(detail::path_hash("/media/u/USB"), detail::path_hash("/media/u/USC"));
    bool negative = false;
    for (int i = 0; i < 64 && !negative; ++i) negative = detail::path_hash("/media/" + std::to_string(i)) < 0;
    EXPECT_TRUE(negative);
}

TEST(DeviceScanner, WindowsDriveLetterRecords) {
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
    EXPECT_EQ((*detail::drive_letter_target('C', 3, 0, 0))["name"], "\U0001F4BD Drive (C:)");
    EXPECT_EQ((*detail::drive_letter_target('Z', 4, 0, 0))["type"], "Network Drive");
    for (unsigned other : {0u, 1u, 5u, 6u}) EXPECT_EQ(detail::drive_letter_target('D', other, 1, 1), std::nullopt);
}

TEST(DeviceScanner, NoRawPathBehindAFolderOnLinux) {
    EXPECT_EQ(DeviceScanner::get_whole_disk_raw_path("/"), std::nullopt);
    EXPECT_EQ(DeviceScanner::get_whole_disk_raw_path(fs::temp_directory_path().string()), std::nullopt);
}

using DeviceSize = TempTree;

TEST_F(DeviceSize, ImagesFoldersAndOtherNodes) {
    const fs::path image = make_file("disk.img", 1234567);
    fs::create_symlink(image, root_ / "link.img");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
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
        std::ofstream out(image, std::ios::binary);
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
    auto stream = open_raw_stream(device);
    stream->seek(1000);
    const Bytes bytes = stream->read(3);
    EXPECT_EQ(bytes, (Bytes{static_cast<std::uint8_t>(7000 % 251), static_cast<std::uint8_t>(7007 % 251),
                            static_cast<std::uint8_t>(7014 % 251)}));
}

TEST_F(DeviceSize, OpenRawStreamErrorsAreTyped) {
    EXPECT_EQ(open_raw_stream(make_file("a.img", 5).string())->read(10).size(), 5u);
    EXPECT_THROW(open_raw_stream((root_ / "missing.img").string()), NotFoundError);
    if (::geteuid() != 0) {
        const fs::path secret = make_file("secret.img", 5);
        fs::permissions(secret, fs::perms::none);
        EXPECT_THROW(open_raw_stream(secret.string()), PermissionError);
    }
}

}  // namespace
}  // namespace ravlen
