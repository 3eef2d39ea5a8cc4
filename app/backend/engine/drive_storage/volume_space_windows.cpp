// Volume sizes from GetDiskFreeSpaceExW (Windows).
#include <windows.h>

#include "platform/windows_util.h"
#include "drive_storage/drive_storage.h"

namespace ravlen {

VolumeSpace volume_space(const std::string& path) {
    // An empty path is reported as a missing one before the system is asked.
    if (path.empty()) win::throw_error(ERROR_PATH_NOT_FOUND, path);
    // The call fills these in this order: free for the caller, total, free on the whole volume.
    ULARGE_INTEGER free_to_caller{}, total{}, total_free{};
    if (!::GetDiskFreeSpaceExW(win::widen(path).c_str(), &free_to_caller, &total, &total_free)) {
        win::throw_error(::GetLastError(), path);
    }
    VolumeSpace space;
    space.total = static_cast<std::int64_t>(total.QuadPart);
    space.used = static_cast<std::int64_t>(total.QuadPart - total_free.QuadPart);
    // Per-user quotas can leave the caller less than the volume has free, so the caller's own
    // figure is the one reported.
    space.free = static_cast<std::int64_t>(free_to_caller.QuadPart);
    return space;
}

}  // namespace ravlen
