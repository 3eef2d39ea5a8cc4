// DeviceScanner on Linux: mounted drives are the folders under /media, device sizes come from
// the kernel, and there is no raw pass behind a mounted folder.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <limits>

#include "common/unique_fd.h"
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

}  // namespace

std::vector<DriveTarget> DeviceScanner::get_available_targets(const std::string& /*scratch_dir*/) {
    return detail::media_targets("/media");
}

std::int64_t DeviceScanner::get_device_byte_size(const std::string& device_path) {
    if (const auto size = detail::regular_file_size(device_path)) return *size;
    return block_device_size(device_path);
}

std::optional<std::string> DeviceScanner::get_whole_disk_raw_path(const std::string& /*mount_path*/) {
    return std::nullopt;
}

}  // namespace ravlen
