/*
 * Exercises open_device on an ordinary file, on a missing one and on a block device the user may
 * not read. The refusal case runs in a forked child, so that only the child gives up root, and its
 * exit code carries the outcome back to the parent.
 */
#include "platform/device_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;

TEST(OpenDevice, FilesOpenAsTheyAreAndFailuresKeepTheirKind) {
    const fs::path file = fs::temp_directory_path() / ("open_device_" + std::to_string(::getpid()));
    // The temporary stream closes at the end of this statement, so the five bytes are written
    // before the open.
    std::ofstream(file) << "bytes";
    const UniqueFd fd = open_device(file.string(), O_RDONLY);
    ASSERT_TRUE(fd);
    // The caller passed only O_RDONLY; open_device adds the close-on-exec flag.
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    char buffer[8] = {};
    EXPECT_EQ(::read(fd.get(), buffer, sizeof buffer), 5);
    fs::remove(file);
    EXPECT_THROW(open_device(file.string(), O_RDONLY), NotFoundError);
}

// A user refused a disk while the disk manager cannot be reached gets the system's own refusal
// (a PermissionError that is not a user's refusal), so the caller offers its other ways.
TEST(OpenDevice, WithoutTheDiskManagerTheRefusalStands) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    std::string device;
    for (const char* candidate : {"/dev/loop0", "/dev/vda", "/dev/sda"}) {
        struct stat st {};
        if (::stat(candidate, &st) == 0 && S_ISBLK(st.st_mode) && (st.st_mode & S_IROTH) == 0) {
            device = candidate;
            break;
        }
    }
    if (device.empty()) GTEST_SKIP() << "no block device that other users may not read";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ravlen_bus", 1);
        // The group must go first, since setgid needs the rights that setuid gives up. _Exit ends
        // the child without running the parent's exit handlers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(10);
        try {
            open_device(device, O_RDONLY);
            std::_Exit(11);
        } catch (const AccessRefusedError&) {
            std::_Exit(12);
        } catch (const PermissionError&) {
            std::_Exit(0);
        } catch (...) {
            std::_Exit(13);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop rights, 11: opened, 12: taken as a refusal, 13: other";
}

}  // namespace
}  // namespace ravlen
