// DeviceScanner and the raw streams on Windows (run under Wine in the cross build).
#include <windows.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/windows_util.h"
#include "device_scanner/device_scanner.h"
#include "io/raw_volume.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;

// The fixture gives each test a fresh folder named after the process id, so two runs at once do
// not share files. Tests within one process reuse the same name, which is why TearDown must remove
// the folder before the next SetUp.
class WindowsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // A non-ASCII name: every path crosses into the system as UTF-16 converted from UTF-8.
        dir_ = fs::temp_directory_path() / (L"ravlen_ds_\u00e9_" + std::to_wstring(::GetCurrentProcessId()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The folder as the engine sees paths: UTF-8 text.
    std::string utf8(const fs::path& p) const { return win::narrow(p.wstring()); }
    std::string write_file(const std::string& name, const Bytes& data) {
        const fs::path p = dir_ / name;
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // file before the path is returned and opened by a reader.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        return utf8(p);
    }

    fs::path dir_;
};

TEST_F(WindowsFolder, PlainFileStreamReadsSeeksAndTellsErrorsApart) {
    const std::string image = write_file("disk.img", to_bytes("0123456789"));
    auto s = open_raw_stream(image);
    EXPECT_EQ(s->seek(4), 4);
    EXPECT_EQ(s->read(3), to_bytes("456"));
    // Whence 2 counts from the end: 10 bytes minus 3 is position 7, so the oversized read that
    // follows yields just "789", and a further read at the end is empty, not an error.
    EXPECT_EQ(s->seek(-3, 2), 7);
    EXPECT_EQ(s->read(100), to_bytes("789"));
    EXPECT_TRUE(s->read(5).empty());
    s->seek(8);
    // A negative count reads to the end, here the two bytes from position 8.
    EXPECT_EQ(s->read(-1), to_bytes("89"));
    EXPECT_EQ(stream_size(*s), 10);
    s->close();
    // Closing twice must be harmless.
    s->close();

    EXPECT_THROW(open_file_raw_stream(utf8(dir_ / "missing.img")), NotFoundError);
    // A folder is no image, and not a permission problem either.
    try {
        open_file_raw_stream(utf8(dir_));
        ADD_FAILURE() << "a folder opened as a stream";
    } catch (const PermissionError&) {
        ADD_FAILURE() << "a folder was reported as a permission problem";
    } catch (const OsError&) {
    }
}

TEST_F(WindowsFolder, DeviceSizesOfImagesFoldersAndMissingVolumes) {
    EXPECT_EQ(DeviceScanner::get_device_byte_size(write_file("a.img", Bytes(12345, 1))), 12345);
    EXPECT_EQ(DeviceScanner::get_device_byte_size(utf8(dir_)), 0);
    // This counts on the machine having no drive Q:, so that opening the volume fails and the size
    // comes back as 0.
    EXPECT_EQ(DeviceScanner::get_device_byte_size("\\\\.\\Q:"), 0);
    EXPECT_EQ(DeviceScanner::get_device_byte_size(utf8(dir_ / "missing.img")), 0);
}

TEST(DeviceScannerWindows, RawPathIsTheVolumeOfTheFoldersDrive) {
    wchar_t windows_dir[MAX_PATH];
    ASSERT_GT(::GetWindowsDirectoryW(windows_dir, MAX_PATH), 2u);
    const std::string system_drive = win::narrow(std::wstring(windows_dir, 2));  // "C:"
    // The folder itself is not looked up: only its drive part is kept, and only the root of that
    // drive must exist.
    EXPECT_EQ(DeviceScanner::get_whole_disk_raw_path(win::narrow(windows_dir) + "\\System32"),
              "\\\\.\\" + system_drive);
    std::string lower = system_drive;
    lower[0] = static_cast<char>(std::tolower(lower[0]));
    EXPECT_EQ(DeviceScanner::get_whole_disk_raw_path(lower + "\\"), "\\\\.\\" + lower);  // the case as written
    // A network share has no letter and colon in front, so there is no volume path to give.
    EXPECT_EQ(DeviceScanner::get_whole_disk_raw_path("\\\\server\\share\\photos"), std::nullopt);
}

TEST(DeviceScannerWindows, TargetsAreTheDriveLettersWithTheirUsage) {
    const auto targets = DeviceScanner::get_available_targets(".");
    ASSERT_FALSE(targets.empty());  // at least the system drive
    wchar_t windows_dir[MAX_PATH];
    ::GetWindowsDirectoryW(windows_dir, MAX_PATH);
    const std::string system_letter(1, static_cast<char>(windows_dir[0]));
    bool found = false;
    for (const auto& t : targets) {
        // The letter follows a four-character prefix in the id.
        const std::string letter = t["id"].get<std::string>().substr(4);
        EXPECT_EQ(t["path"], letter + ":\\");
        EXPECT_NE(t["size"].get<std::string>().find(" GB free)"), std::string::npos);
        if (letter == system_letter) {
            found = true;
            EXPECT_EQ(t["name"], "\xF0\x9F\x92\xBD Drive (" + letter + ":)");
            EXPECT_EQ(t["type"], "Local Drive");
        }
    }
    // Without this flag the loop would pass even if the system drive were absent from the list.
    EXPECT_TRUE(found);
}

TEST(DeviceScannerWindows, VolumePathsOpenWithTheRawVolumeReader) {
    // A letter that does not exist: the general error, not a permission error.
    try {
        open_raw_stream("\\\\.\\Q:");
        ADD_FAILURE() << "a missing volume opened";
    } catch (const PermissionError& e) {
        ADD_FAILURE() << e.what();
    } catch (const OsError& e) {
        // rfind with position 0 tests for a prefix. The double colon is the one in "Q:" followed
        // by the one in the message.
        EXPECT_EQ(std::string(e.what()).rfind("Could not open raw volume \\\\.\\Q:: [WinError ", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace ravlen
