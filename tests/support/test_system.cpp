/*
 * Sets up and tears down what a test needs from the system: folders, files, loop devices and
 * mounts. Each class acquires its resource in the constructor and gives it up in the destructor,
 * so declaration order matters: a Mount declared after its TempDir and LoopDevice is unmounted
 * before they go. External commands run through run_process, and failures there show up as false
 * or ok().
 */
#include "support/test_system.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "core/text.h"

namespace ravlen::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ravlen_scan_test_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Folders a test made unreadable must become removable again.
    for (fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        // The iterator enters a folder on the next increment, so access is restored before that.
        // is_directory follows links, hence the symlink test: without it a link would change the
        // permissions of its target.
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool eventually(const std::function<bool()>& condition, double timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // The condition is tested before the clock, so it runs at least once even with a zero timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool running_as_root() { return ::geteuid() == 0; }

bool run_ok(const std::vector<std::string>& command) {
    try {
        ProcessOptions options;
        options.timeout = std::chrono::seconds(60);
        return run_process(command, options).ok();
    } catch (const std::exception&) {
        // A program that cannot be run counts as failed, which lets destructors call this without
        // an exception escaping.
        return false;
    }
}

LoopDevice::LoopDevice(const fs::path& image, bool partitions) {
    try {
        std::vector<std::string> command{"losetup", "-f", "--show"};
        if (partitions) command.push_back("-P");
        command.push_back(image.string());
        const ProcessResult r = run_process(command);
        // losetup prints the device path with a newline, which trim removes. On failure path_
        // stays empty, which makes ok() false and the destructor do nothing.
        if (r.ok()) path_ = std::string(trim(r.out));
    } catch (const std::exception&) {
        path_.clear();
    }
}

LoopDevice::~LoopDevice() {
    if (path_.empty()) return;
    // Retries a failed detach up to 50 times, pausing 100 ms after each, so about 5 seconds of
    // waiting.
    for (int i = 0; i < 50 && !run_ok({"losetup", "-d", path_}); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Mount::Mount(std::vector<std::string> command, fs::path mount_point) : mount_point_(std::move(mount_point)) {
    fs::create_directories(mount_point_);
    ok_ = run_ok(command);
}

Mount::~Mount() {
    // Nothing was mounted here, so an unmount could hit something else at that path.
    if (!ok_) return;
    // A FUSE mount can stay busy for a moment after its last use.
    for (int i = 0; i < 50; ++i) {
        if (run_ok({"umount", mount_point_.string()})) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The lazy unmount takes the mount out of the tree at once and finishes when its last user is
    // gone.
    run_ok({"umount", "-l", mount_point_.string()});
}

}  // namespace ravlen::testing
