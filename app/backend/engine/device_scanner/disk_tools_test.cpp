/*
 * Checks the disk tool parsers and the queries built on them. The parsers are fed recorded tool
 * outputs and short hand-written texts, mostly as tables of input and expected result, with the
 * input printed when a case fails. The queries then run against small shell scripts placed first
 * on PATH, which answer only the expected arguments, so both the command lines and the handling of
 * failures are tested without a real disk. The last test leaves PATH alone and uses the tools of
 * the system it runs on, provided diskutil is not installed there.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "device_scanner/disk_tools.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;

const fs::path TESTDATA = fs::path(RAVLEN_SOURCE_DIR) / "app/backend/engine/device_scanner/testdata";

// A recording that cannot be opened reads as an empty string, so it shows up as a wrong parser
// result and not as a file error.
std::string recorded(const char* name) {
    std::ifstream in(TESTDATA / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DiskTools, DiskSizeFromDiskutilText) {
    // The refused counts fail for different reasons: "-5" parses but is negative, twenty nines
    // exceed the 64-bit limit of 9223372036854775807, and "( Bytes)" leaves no digits at all.
    // "Volume Free Space" is a proper count under a label that is not looked for.
    const std::pair<std::string, std::int64_t> cases[] = {
        {recorded("diskutil_info_disk4.txt"), 62008590336},
        // A partition: "Disk Size" comes before "Volume Total Space" and wins; the offset line
        // above it names neither.
        {recorded("diskutil_info_disk4s1.txt"), 62007541760},
        {"   Disk Size:   62.0 GB (62,008,590,336 Bytes) (exactly 121110528 512-Byte-Units)\r\n", 62008590336},
        {"   Volume Total Space:   500.1 GB (500068036608 Bytes)\n", 500068036608},
        // A "Disk Size" line without the byte count does not qualify; the next one decides.
        {"Disk Size: unknown\nVolume Total Space: 1.0 GB (1000000000 Bytes)\n", 1000000000},
        // The first qualifying line decides even when it does not read as a count.
        {"Disk Size: 1 GB (about 1e9 Bytes)\nVolume Total Space: 2 KB (2000 Bytes)\n", 0},
        {"Disk Size: (-5 Bytes)\n", 0},
        {"Disk Size: (99999999999999999999 Bytes)\n", 0},
        {"Disk Size: ( Bytes)\n", 0},
        {"Volume Free Space: 1 GB (1000000000 Bytes)\n", 0},
        {"", 0},
    };
    for (const auto& [text, size] : cases) EXPECT_EQ(parse_diskutil_byte_size(text), size) << text;
}

TEST(DiskTools, DeviceNodeFromDfLastLine) {
    // These cover blank lines after the last entry, a tab as the field separator, and a device
    // line without a heading. That last one has a single non-blank line, so it gives "" although
    // it names a device.
    const std::pair<std::string, std::string> cases[] = {
        {recorded("df_P_volume.txt"), "/dev/disk4s1"},
        {"Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/sda1 1000 10 990 1% /\n\n  \n", "/dev/sda1"},
        {"Filesystem 512-blocks Used Available Capacity Mounted on\nmap\tauto_home 0 0 0 100% /System/Volumes/Data/home\n",
         "map"},
        {"Filesystem 512-blocks Used Available Capacity Mounted on\n", ""},
        {"\n\n/dev/disk9s1 1 1 0 100% /x\n", ""},
        {"", ""},
    };
    for (const auto& [text, node] : cases) EXPECT_EQ(parse_df_device_node(text), node) << text;
}

TEST(DiskTools, WholeDiskFromRecordedPropertyLists) {
    const PlistStrings partition = parse_plist_strings(recorded("diskutil_info_plist_disk4s1.xml"));
    EXPECT_EQ(partition.at("MountPoint"), "/Volumes/USB STICK");
    // An empty string value stays in the map under its key, which is why whole_disk_identifier has
    // to test for emptiness as well as presence.
    EXPECT_EQ(partition.at("MediaName"), "");
    EXPECT_FALSE(partition.contains("Size"));  // an integer, not a string
    EXPECT_EQ(whole_disk_identifier(partition, "DeviceIdentifier"), "disk4");

    const PlistStrings boot = parse_plist_strings(recorded("diskutil_info_plist_root.xml"));
    // The fallback key is the one boot_disk_identifier passes for the boot volume.
    EXPECT_EQ(whole_disk_identifier(boot, "APFSContainerReference"), "disk3");
    EXPECT_FALSE(boot.contains("APFSPhysicalStore"));  // nested, not top level
}

TEST(DiskTools, WholeDiskFallbacks) {
    // Wraps a case in the property list and its top-level dictionary, so the table holds only keys
    // and values. An empty body still makes a well-formed, empty dictionary.
    const auto plist = [](const std::string& body) {
        return parse_plist_strings("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>");
    };
    // An empty string, a self-closed string and an integer under ParentWholeDisk must each lead to
    // the fallback, just as a missing key does.
    const std::pair<std::string, std::string> cases[] = {
        {"<key>ParentWholeDisk</key><string>disk5</string><key>DeviceIdentifier</key><string>disk5s2</string>", "disk5"},
        {"<key>ParentWholeDisk</key><string></string><key>DeviceIdentifier</key><string>disk6</string>", "disk6"},
        {"<key>ParentWholeDisk</key><string/><key>DeviceIdentifier</key><string>disk6</string>", "disk6"},
        {"<key>DeviceIdentifier</key><string>disk7</string>", "disk7"},
        {"<key>ParentWholeDisk</key><integer>4</integer><key>DeviceIdentifier</key><string>disk8</string>", "disk8"},
        // A value is never read as a key, and a key without a value ends the dictionary.
        {"<key>x</key><key>ParentWholeDisk</key><key>DeviceIdentifier</key><string>disk9</string>", "disk9"},
        {"<key>Other</key><string>disk1</string><key>ParentWholeDisk</key>", ""},
        {"", ""},
    };
    for (const auto& [body, disk] : cases) EXPECT_EQ(whole_disk_identifier(plist(body), "DeviceIdentifier"), disk) << body;

    // Entities are decoded in keys as well as in values.
    EXPECT_EQ(plist("<key>A&amp;B</key><string>x &lt; y</string>").at("A&B"), "x < y");
    // Text without a plist root, with an array at the top or cut off in the middle of a key must
    // give an empty map, not an exception.
    for (const char* text : {"", "not xml at all", "<dict><key>ParentWholeDisk</key><string>disk1</string></dict>",
                             "<plist><array><string>disk1</string></array></plist>", "<plist><dict><key>"}) {
        EXPECT_TRUE(parse_plist_strings(text).empty()) << text;
    }
}

TEST(DiskTools, WholeDiskDevicePaths) {
    // An empty pair of braces stands for an absent result. Only one "r" is taken off, so "rrdisk4"
    // fails, and a trailing slash or line break is refused because only digits may follow "disk".
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/dev/rdisk4", "disk4"},   {"/dev/disk4", "disk4"},   {"/dev/rdisk12", "disk12"},
        {"/dev/disk4s1", {}},       {"/dev/rdisk4s1", {}},     {"/dev/disk", {}},
        {"/dev/rdisk", {}},         {"/dev/rrdisk4", {}},      {"/dev/disk4/", {}},
        {"/dev/disk4\n", {}},      {"dev/disk4", {}},         {"/Volumes/disk4", {}},
        {"/dev/sdb", {}},           {"/dev/disk-4", {}},       {"", {}},
    };
    for (const auto& [path, disk] : cases) EXPECT_EQ(whole_disk_of_device_path(path), disk) << path;
}

TEST(DiskTools, FskitMountsOfTheTargetDiskOnly) {
    const std::string recorded_mounts = recorded("mount_fskit.txt");
    // The empty name must give false: it identifies no disk, so no line may count as its
    // partition.
    const std::pair<const char*, bool> disks[] = {
        {"disk4", true},   // exfat through FSKit
        {"disk6", true},   // FSKit as the last option
        {"disk5", false},  // parentheses in the volume name, no fskit
        {"disk3", false},  {"disk1", false}, {"", false},
    };
    for (const auto& [disk, fskit] : disks) EXPECT_EQ(mount_output_shows_fskit(recorded_mounts, disk), fskit) << disk;

    // Each line is asked about disk4. The option group need not end the line, so "(fskit) x" still
    // counts, while a second blank before "on" breaks the expected form and the line is passed
    // over.
    const std::pair<const char*, bool> lines[] = {
        {"/dev/disk4s12 on /Volumes/A (exfat,local, fskit )\n", true},
        {"/dev/disk41s1 on /Volumes/A (exfat, fskit)\n", false},       // another disk
        {"/dev/disk4 on /Volumes/A (exfat, fskit)\n", false},          // no partition number
        {"/dev/disk4s1s1 on /Volumes/A (apfs, fskit)\n", false},
        {"/dev/disk4s1 on /Volumes/A (exfat, fskitd, nofskit)\n", false},
        {"/dev/disk4s1 on /Volumes/fskit (x) (exfat, local)\n", false},  // only the last group counts
        {"/dev/disk4s1 on /Volumes/B (fskit) x\n", true},
        {"/dev/disk4s1 on /Volumes/A(fskit)\n", false},              // no blank before the group
        {"/dev/disk4s1 on /Volumes/A (exfat, fskit\n", false},        // group not closed
        {" /dev/disk4s1 on /Volumes/A (fskit)\n", false},
        {"/dev/disk4s1  on /Volumes/A (fskit)\n", false},
    };
    for (const auto& [line, fskit] : lines) EXPECT_EQ(mount_output_shows_fskit(line, "disk4"), fskit) << line;
}

// Stands in fake df and diskutil programs, first on PATH, that answer from the recorded outputs
// and check the argument lists they are given.
class FakeDiskTools : public ::testing::Test {
protected:
    // The process id in the folder name keeps parallel test processes from overwriting each
    // other's scripts.
    void SetUp() override {
        bin_ = fs::temp_directory_path() / ("ravlen_fake_tools_" + std::to_string(::getpid()));
        fs::create_directories(bin_);
        // The argument count is compared too, so a path split at its blank into "/Volumes/USB" and
        // "STICK" would make four arguments and fail.
        write_tool("df", "if [ \"$1|$2|$3|$#\" = '-P|--|/Volumes/USB STICK|3' ]; then cat '" +
                             (TESTDATA / "df_P_volume.txt").string() + "'; else echo 'df: no such file' >&2; exit 1; fi\n");
        // The disk5 case prints a valid answer and then exits with 1, to show that the status
        // outweighs the text.
        write_tool("diskutil", "case \"$*|$#\" in\n"
                               "  'info -plist /dev/disk4s1|3') cat '" + (TESTDATA / "diskutil_info_plist_disk4s1.xml").string() + "' ;;\n"
                               "  'info -plist /|3') cat '" + (TESTDATA / "diskutil_info_plist_root.xml").string() + "' ;;\n"
                               "  'info /dev/disk4|2') cat '" + (TESTDATA / "diskutil_info_disk4.txt").string() + "' ;;\n"
                               "  'info /dev/disk5|2') cat '" + (TESTDATA / "diskutil_info_disk4.txt").string() + "'; exit 1 ;;\n"
                               "  *) echo 'Could not find disk' >&2; exit 1 ;;\n"
                               "esac\n");
        write_tool("mount", "[ $# = 0 ] && cat '" + (TESTDATA / "mount_fskit.txt").string() + "'\n");
        // The blanks around the program path test the trimming, and process 4343 gets a line break
        // and nothing else.
        write_tool("ps", "if [ \"$*|$#\" = '-p 4242 -o comm=|4' ]; then echo ' /Applications/Ravlen Recovery Pro.app/"
                         "Contents/MacOS/ravlen_launcher  '; elif [ \"$2\" = 4343 ]; then echo; else exit 1; fi\n");
        const char* path = ::getenv("PATH");
        // The value is copied into a string because the setenv call that follows may invalidate
        // the pointer from getenv. The old PATH stays behind the script folder, since the scripts
        // themselves need `cat`.
        saved_path_ = path != nullptr ? path : "";
        ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        fs::remove_all(bin_);
    }
    void write_tool(const char* name, const std::string& body) {
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it is made executable and run.
        std::ofstream(bin_ / name) << "#!/bin/sh\n" << body;
        fs::permissions(bin_ / name, fs::perms::owner_all);
    }
    fs::path bin_;
    std::string saved_path_;
};

TEST_F(FakeDiskTools, QueriesPassTheirArgumentsAndReadTheAnswers) {
    EXPECT_EQ(df_device_node("/Volumes/USB STICK"), "/dev/disk4s1");
    EXPECT_EQ(whole_disk_identifier(diskutil_info_plist("/dev/disk4s1"), "DeviceIdentifier"), "disk4");
    // The whole chain runs here: df names /dev/disk4s1 for the folder, diskutil names disk4 as its
    // parent, and "/dev/r" is put in front.
    EXPECT_EQ(raw_whole_disk_of("/Volumes/USB STICK"), "/dev/rdisk4");
    EXPECT_EQ(whole_disk_id_of("/Volumes/USB STICK"), "disk4");
    EXPECT_EQ(whole_disk_id_of("/dev/disk4s1"), "disk4");  // a node is asked about without df
    EXPECT_EQ(diskutil_byte_size("/dev/disk4"), 62008590336);
    EXPECT_EQ(boot_disk_identifier(), "disk3");
    EXPECT_TRUE(is_fskit_managed("disk4"));
    EXPECT_FALSE(is_fskit_managed("disk5"));
    // Only the outer blanks go; those inside the application's name must survive.
    EXPECT_EQ(ps_program_path(4242), "/Applications/Ravlen Recovery Pro.app/Contents/MacOS/ravlen_launcher");
}

TEST_F(FakeDiskTools, FailuresGiveEmptyResults) {
    EXPECT_EQ(df_device_node("/elsewhere"), "");
    EXPECT_EQ(raw_whole_disk_of("/elsewhere"), std::nullopt);
    EXPECT_EQ(whole_disk_id_of("/elsewhere"), "");
    // The script knows no disk9 and exits with 1, so the property list is empty and neither key is
    // found.
    EXPECT_EQ(whole_disk_id_of("/dev/disk9"), "");
    EXPECT_TRUE(diskutil_info_plist("/dev/disk9").empty());
    EXPECT_EQ(diskutil_byte_size("/dev/disk9"), 0);
    EXPECT_EQ(diskutil_byte_size("/dev/disk5"), 0);  // usable text, but a failing exit status
    EXPECT_EQ(ps_program_path(4343), "");           // nothing printed
    EXPECT_EQ(ps_program_path(99), "");             // no such process
}

TEST(DiskTools, MissingToolGivesEmptyResults) {
    // The expectations below hold only where diskutil cannot be run, so a system that has it skips
    // the test.
    if (fs::exists("/usr/sbin/diskutil")) GTEST_SKIP() << "diskutil is installed here";
    // Without diskutil (every system but macOS) the real df answers and the whole disk stays
    // unknown.
    EXPECT_FALSE(df_device_node("/").empty());
    // df does answer here, so the absent result comes from the second step, where diskutil cannot
    // be started.
    EXPECT_EQ(raw_whole_disk_of("/"), std::nullopt);
    EXPECT_EQ(diskutil_byte_size("/dev/disk0"), 0);
    EXPECT_EQ(boot_disk_identifier(), "");
    // Linux's own mount table names no /dev/diskN partitions.
    EXPECT_FALSE(is_fskit_managed("disk4"));
}

}  // namespace
}  // namespace ravlen
