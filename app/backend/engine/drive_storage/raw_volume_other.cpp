// Raw volume access exists only on Windows; elsewhere the raw tests report that at once.
#include <cerrno>

#include "core/errors.h"
#include "drive_storage/drive_storage.h"

namespace ravlen::drive_detail {

bool raw_volume_supported() { return false; }

std::unique_ptr<RawVolume> open_raw_volume(const std::string& drive_letter) { throw_os_error(ENOTSUP, drive_letter); }

}  // namespace ravlen::drive_detail
