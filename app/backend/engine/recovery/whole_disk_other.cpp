// Systems without a way to tell which disk a path lies on: the disk is never known, so no
// destination is refused for it.

#include "recovery/recovery.h"

namespace ravlen::detail {

std::string _whole_disk_id(const std::string&) { return ""; }

}  // namespace ravlen::detail
