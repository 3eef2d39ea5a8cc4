// DeviceScanner on macOS: external volumes in /Volumes plus the home folder, sizes and whole
// disks from the system's disk tools, and raw streams over /dev/rdiskN nodes (which need
// administrator rights; the permission error tells the caller so).
#include "platform/user_paths.h"
#include "platform/utf8_path.h"
#include "device_scanner/device_scanner.h"
#include "device_scanner/disk_tools.h"

namespace ravlen {

std::vector<DriveTarget> DeviceScanner::get_available_targets(const std::string& /*scratch_dir*/) {
    return detail::volume_targets("/Volumes", path_to_utf8(home_directory()));
}

std::int64_t DeviceScanner::get_device_byte_size(const std::string& device_path) {
    if (const auto size = detail::regular_file_size(device_path)) return *size;
    return diskutil_byte_size(device_path);
}

std::optional<std::string> DeviceScanner::get_whole_disk_raw_path(const std::string& mount_path) {
    return raw_whole_disk_of(mount_path);
}

}  // namespace ravlen
