// Platforms without the block-device probe.
#include <cerrno>

#include "core/errors.h"
#include "block_probe/block_device.h"

namespace ravlen::drive_detail {

// Lets callers build and get a definite answer without a probe: opening a device raises ENOTSUP,
// the refusal is a fixed reason, and no two paths count as sharing a disk.
std::unique_ptr<BlockIo> open_block_device(const std::string& device) { throw_os_error(ENOTSUP, device); }

}  // namespace ravlen::drive_detail

namespace ravlen {

std::string block_device_refusal(const std::string&) { return "Probing a block device is available on Linux only."; }
bool on_same_disk(const std::string&, const std::string&) { return false; }

}  // namespace ravlen
