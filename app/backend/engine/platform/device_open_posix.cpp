// Systems without a disk manager to ask (macOS and others): the program opens what its own
// rights allow; macOS reads a raw disk through the elevated helper instead.

#include <fcntl.h>

#include <cerrno>

#include "core/errors.h"
#include "platform/device_open.h"

namespace ravlen {

UniqueFd open_device(const std::string& path, int flags, AskForAccess) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) throw_os_error(errno, path);
    return fd;
}

bool disk_manager_can_ask(const std::string&) { return false; }

}  // namespace ravlen
