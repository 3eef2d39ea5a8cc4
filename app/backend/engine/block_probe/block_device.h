#pragma once
// The platform side of the block-device probe: opening a device for it.
#include <memory>
#include <string>

#include "block_probe/block_probe.h"

namespace ravlen::drive_detail {

// Opens a whole block device for exclusive, uncached (O_DIRECT) reading and writing. Throws
// OsError; on platforms without the probe, always.
std::unique_ptr<BlockIo> open_block_device(const std::string& device);

}  // namespace ravlen::drive_detail
