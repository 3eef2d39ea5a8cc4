// DeviceScanner on Linux: mounted drives are the folders under /media, device sizes come from
// the kernel, and the raw pass behind a mounted folder reads the block device its FAT, exFAT or
// NTFS filesystem is mounted from (/proc/self/mountinfo).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "platform/unique_fd.h"
#include "device_scanner/device_scanner.h"

namespace ravlen {
namespace {

// The kernel's size of a block device (what `blockdev --getsize64` prints); 0 for anything
// else. Only block devices are opened: opening a named pipe would wait for a writer.
std::int64_t block_device_size(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return 0;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    std::uint64_t size = 0;
    if (::ioctl(fd.get(), BLKGETSIZE64, &size) != 0) return 0;
    return size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(size)
                                                                                          : 0;
}

std::string mountinfo_text() {
    std::ifstream in("/proc/self/mountinfo");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<DriveTarget> DeviceScanner::get_available_targets(const std::string& /*scratch_dir*/) {
    std::vector<DriveTarget> targets = detail::media_targets("/media");
    const std::vector<detail::MountEntry> mounts = detail::parse_mountinfo(mountinfo_text());
    for (const detail::BlockDevice& device : detail::sysfs_block_devices("/sys/block", "/dev")) {
        std::vector<std::string> mount_points;
        for (const detail::MountEntry& m : mounts) {
            if (m.source == device.path) mount_points.push_back(m.mount_point);
        }
        const auto [contents, refused] = detail::read_device_contents(device.path, device.size);
        targets.push_back(detail::block_device_target(device, contents, refused, mount_points, ::geteuid() == 0));
    }
    return targets;
}

std::int64_t DeviceScanner::get_device_byte_size(const std::string& device_path) {
    if (const auto size = detail::regular_file_size(device_path)) return *size;
    return block_device_size(device_path);
}

std::optional<std::string> DeviceScanner::get_whole_disk_raw_path(const std::string& mount_path) {
    struct stat status {};
    if (::stat(mount_path.c_str(), &status) != 0) return std::nullopt;
    const std::string text = mountinfo_text();
    const std::string device = std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
    return detail::raw_device_for_mount(detail::parse_mountinfo(text), device);
}

}  // namespace ravlen
