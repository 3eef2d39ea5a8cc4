// The whole disk behind a device node or a folder on Linux, from the kernel: a block device's
// number leads through /sys/dev/block to its disk (a partition's parent, a device-mapper or
// RAID device's single underlying disk); a folder's filesystem leads to its block device by the
// file's device number, or, for filesystems without one of their own (FUSE, btrfs), by the mount
// source that /proc/self/mountinfo names for that number.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "device_scanner/device_scanner.h"
#include "recovery/recovery.h"

namespace ravlen::detail {
namespace {
namespace fs = std::filesystem;

std::string dev_text(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// The disk's directory in sysfs for a block device directory: a partition's parent.
fs::path disk_dir(const fs::path& block_dir) {
    std::error_code ec;
    return fs::exists(block_dir / "partition", ec) ? block_dir.parent_path() : block_dir;
}

std::string disk_of_block_dir(fs::path dir) {
    std::error_code ec;
    dir = disk_dir(fs::canonical(dir, ec));
    if (ec) return "";
    // Stacked devices (an encrypted volume, LVM on one partition) sit on exactly one slave:
    // follow it down to the physical disk. With several slaves the stacked device stays the id.
    for (int depth = 0; depth < 8; ++depth) {
        std::vector<fs::path> slaves;
        for (fs::directory_iterator it(dir / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
            slaves.push_back(it->path());
        }
        if (slaves.size() != 1) break;
        const fs::path next = fs::canonical(slaves.front(), ec);
        if (ec) break;
        dir = disk_dir(next);
    }
    return dir.filename().string();
}

std::string disk_of_block_device(dev_t dev) {
    const fs::path sys = fs::path("/sys/dev/block") / dev_text(dev);
    std::error_code ec;
    if (!fs::exists(sys, ec)) return "";
    return disk_of_block_dir(sys);
}

// The mount source of the filesystem with device number `dev` ("/dev/loop3"), or "".
std::string mount_source_of(dev_t dev) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string wanted = dev_text(dev);
    for (const MountEntry& entry : parse_mountinfo(text)) {
        if (entry.device == wanted) return entry.source;
    }
    return "";
}

std::string disk_of_device_node(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "";
    return disk_of_block_device(st.st_rdev);
}

}  // namespace

std::string _whole_disk_id(const std::string& path) {
    try {
        if (path.rfind("/dev/", 0) == 0) return disk_of_device_node(path);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return "";
        if (major(st.st_dev) != 0) {
            if (std::string id = disk_of_block_device(st.st_dev); !id.empty()) return id;
        }
        const std::string source = mount_source_of(st.st_dev);
        return source.rfind("/dev/", 0) == 0 ? disk_of_device_node(source) : "";
    } catch (const std::exception&) {
        return "";  // an unknown disk never refuses a destination
    }
}

}  // namespace ravlen::detail
