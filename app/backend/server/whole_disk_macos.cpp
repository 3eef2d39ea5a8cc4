// The whole disk behind a device node or a folder on macOS: df names the device node of a
// folder's volume, diskutil its whole disk (ParentWholeDisk, else DeviceIdentifier).

#include "device_scanner/disk_tools.h"
#include "server/recovery.h"

namespace ravlen::detail {

std::string _whole_disk_id(const std::string& path) {
    const std::string node = path.rfind("/dev/", 0) == 0 ? path : df_device_node(path);
    if (node.empty()) return "";
    return whole_disk_identifier(diskutil_info_plist(node), "DeviceIdentifier");
}

}  // namespace ravlen::detail
