#pragma once
// Test helpers for the system around a test (Linux and macOS): temporary folders and files,
// programs, loop devices and mounts, and waiting for a condition.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ravlen::testing {

// A folder removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Polls `condition` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, double timeout = 5.0);

// Whether the test runs as root (loop devices, mounts).
bool running_as_root();

// A loop device over an image file (with its partitions when `partitions`), detached with the
// object. ok() is false when it could not be set up.
class LoopDevice {
public:
    explicit LoopDevice(const std::filesystem::path& image, bool partitions = false);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }  // "/dev/loop3"

private:
    std::string path_;
};

// A mount made by `command` (its last argument is the mount point), unmounted with the object.
class Mount {
public:
    Mount(std::vector<std::string> command, std::filesystem::path mount_point);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool ok() const { return ok_; }

private:
    std::filesystem::path mount_point_;
    bool ok_ = false;
};

// Runs a program; true when it exited with status 0.
bool run_ok(const std::vector<std::string>& command);

}  // namespace ravlen::testing
