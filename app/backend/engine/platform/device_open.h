#pragma once
// Opening a disk for raw access. A desktop user may not open a disk's device node, yet may be
// allowed to read it: on Linux the disk manager's system service (udisks2, over the system
// D-Bus) opens the device on the user's behalf once the desktop's authorisation agent has asked
// them, and hands back a descriptor that is used exactly like one opened here. The program
// itself never runs as root for this. Elsewhere (device_open_posix.cpp) it is a plain open().

#include <string>

#include "platform/unique_fd.h"

namespace ravlen {

// Whether a refused open may ask the disk manager, which may show the desktop's password prompt.
// Listing drives must not prompt; scans, raw probes and rescues may.
enum class AskForAccess { No, Yes };

// Opens `path` with the open(2) flags `flags` (O_RDONLY or O_RDWR, with O_EXCL, O_DIRECT,
// O_CLOEXEC as wanted; O_CLOEXEC is always added). When the system refuses (EACCES, EPERM), the
// process is not root, `path` is a block device and `ask` allows it, the disk manager is asked
// for the descriptor instead.
// Throws AccessRefusedError when the user was asked and did not grant access (or the policy
// denies it); PermissionError when the open was refused and the disk manager could not help
// (not running, does not know the device), with the system's own error text; NotFoundError or
// OsError for every other failure.
UniqueFd open_device(const std::string& path, int flags, AskForAccess ask = AskForAccess::Yes);

// Whether a refused open of `path` would go to the disk manager: the process is not root, `path`
// is a block device and the service answers on the system bus (within a second). Callers use it
// to tell the user that a prompt is coming. Always false where there is no disk manager.
bool disk_manager_can_ask(const std::string& path);

}  // namespace ravlen
