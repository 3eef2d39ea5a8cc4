// The whole disk behind a device node or a folder on macOS: df names the device node of a
// folder's volume, diskutil its whole disk (ParentWholeDisk, else DeviceIdentifier).

#include "device_scanner/disk_tools.h"
#include "recovery/recovery.h"

namespace ravlen::detail {

std::string _whole_disk_id(const std::string& path) { return whole_disk_id_of(path); }

}  // namespace ravlen::detail
