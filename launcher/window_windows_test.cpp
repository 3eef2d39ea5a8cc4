// The Edge window's command line (run under Wine; Wine has no Edge, so find_edge is empty there).
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/windows_util.h"
#include "launcher/window_windows.h"

namespace ravlen {
namespace {

// What the browser's own parser (CommandLineToArgvW rules) reads back from the line.
std::vector<std::string> parsed(const std::wstring& line) {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
    std::vector<std::string> out;
    // CommandLineToArgvW returns the pointers and their strings in one block, so each argument is
    // copied out before LocalFree releases it.
    for (int i = 0; i < argc; ++i) out.push_back(win::narrow(argv[i]));
    ::LocalFree(argv);
    return out;
}

TEST(EdgeWindow, CommandLineOpensTheEngineInAnAppWindowWithItsOwnProfile) {
    // The spaces in both paths and the non-ASCII letter in the profile exercise quoting and text
    // conversion together.
    const std::wstring line = edge_command_line(L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                                                "http://127.0.0.1:8080/", 1400, 900,
                                                L"C:\\Users\\J\u00f6rg Smith\\AppData\\Local\\Ravlen Recovery\\Window Profile");
    // Comparing whole vectors also fixes the count and order of arguments: a path left unquoted
    // would split at its spaces into extra elements. The letter U+00F6 is expected back as the
    // UTF-8 bytes C3 B6.
    EXPECT_EQ(parsed(line),
              (std::vector<std::string>{"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                                        "--app=http://127.0.0.1:8080/", "--window-size=1400,900",
                                        "--user-data-dir=C:\\Users\\J\xC3\xB6rg Smith\\AppData\\Local\\Ravlen "
                                        "Recovery\\Window Profile",
                                        "--no-first-run", "--no-default-browser-check"}));
}

TEST(EdgeWindow, ProfileFolderIsTheProgramsOwn) {
    // The front of the path differs between users, so only the program's own tail is looked for.
    const std::string profile = win::narrow(window_profile_folder());
    EXPECT_NE(profile.find("\\Ravlen Recovery\\Window Profile"), std::string::npos) << profile;
}

}  // namespace
}  // namespace ravlen
