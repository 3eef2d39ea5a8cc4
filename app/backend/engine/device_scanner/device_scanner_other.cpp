// DeviceScanner on a system without a branch of its own: no targets, no raw pass behind a
// folder; image files still have their length and open as plain files.
#include "device_scanner/device_scanner.h"

namespace ravlen {

std::vector<DriveTarget> DeviceScanner::get_available_targets(const std::string& /*scratch_dir*/) { return {}; }

std::int64_t DeviceScanner::get_device_byte_size(const std::string& device_path) {
    return detail::regular_file_size(device_path).value_or(0);
}

std::optional<std::string> DeviceScanner::get_whole_disk_raw_path(const std::string& /*mount_path*/) {
    return std::nullopt;
}

}  // namespace ravlen
