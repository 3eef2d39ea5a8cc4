#include "platform/program.h"

#include <cstdlib>
#include <random>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace ravlen {
namespace {

namespace fs = std::filesystem;

// The sample image goes beside the page when the program may write there (a build tree), else
// into the user's state folder (an installed program, whose folder belongs to the system).
TEST(ScratchDir, AppFolderWhenWritableElseTheUsersStateFolder) {
    const fs::path root = fs::temp_directory_path() / ("scratch_dir_" + std::to_string(std::random_device()()));
    fs::create_directories(root / "app");
    fs::create_directories(root / "home");
    const char* saved_home = std::getenv("HOME");
    const std::string home_before = saved_home != nullptr ? saved_home : "";
    ::setenv("HOME", (root / "home").c_str(), 1);

    set_app_dir(root / "app");
    EXPECT_EQ(scratch_dir(), root / "app");
    EXPECT_TRUE(fs::is_empty(root / "app"));  // the probe leaves nothing behind

    set_app_dir(root / "not there" / "app");  // no file can be made in it, whoever runs this
    EXPECT_EQ(scratch_dir(), root / "home" / ".ravlen_ipc");
    EXPECT_TRUE(fs::is_directory(root / "home" / ".ravlen_ipc"));

    set_app_dir({});
    ::setenv("HOME", home_before.c_str(), 1);
    fs::remove_all(root);
}

}  // namespace
}  // namespace ravlen
