/*
 * Runs a table of drive-letter, network, device and driveless paths through windows_drive_part,
 * expecting separators and letter case to come back unchanged.
 */
#include "core/drive_part.h"

#include <gtest/gtest.h>

namespace ravlen {
namespace {

TEST(DrivePart, WindowsDrivePart) {
    const std::pair<const char*, const char*> cases[] = {
        {"E:\\Photos", "E:"},
        {"d:\\", "d:"},
        {"C:relative", "C:"},
        {"\\\\server\\share\\folder", "\\\\server\\share"},
        {"//server/share/folder", "//server/share"},
        {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share"},
        {"\\\\.\\E:", "\\\\.\\E:"},
        {"\\\\server", "\\\\server"},
        {"folder\\file", ""},
        {"1:\\x", ""},
        {":", ""},
        {"\\rooted", ""},
        {"/media/usb", ""},
        {"", ""},
    };
    // The path is printed on failure because all cases share this one assertion.
    for (const auto& [path, drive] : cases) EXPECT_EQ(windows_drive_part(path), drive) << path;
}

}  // namespace
}  // namespace ravlen
