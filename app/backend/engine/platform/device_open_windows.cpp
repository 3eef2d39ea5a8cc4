// Windows has no disk manager to ask: a raw volume is read by the administrator copy of the
// program, which takes the engine over (the raw volume reader opens its own handles).

#include "platform/device_open.h"

namespace ravlen {

bool disk_manager_can_ask(const std::string&) { return false; }

}  // namespace ravlen
