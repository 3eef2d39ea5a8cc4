// Volume sizes from statvfs (Linux and macOS).
#include <sys/statvfs.h>

#include <cerrno>

#include "core/errors.h"
#include "drive_storage/drive_storage.h"

namespace ravlen {

VolumeSpace volume_space(const std::string& path) {
    // An empty path gets the same "no such file" code that the system gives for an empty name.
    if (path.empty()) throw_os_error(ENOENT, path);
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) throw_os_error(errno, path);
    // The three block counts are in units of f_frsize; f_bsize stands in only when f_frsize is
    // zero.
    const auto unit = static_cast<std::int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
    VolumeSpace space;
    space.total = static_cast<std::int64_t>(st.f_blocks) * unit;
    // Blocks reserved for the superuser count as neither used nor free: with 100 blocks, 10 free
    // and 5 available, used is 90 and free is 5.
    space.used = static_cast<std::int64_t>(st.f_blocks - st.f_bfree) * unit;
    space.free = static_cast<std::int64_t>(st.f_bavail) * unit;
    return space;
}

}  // namespace ravlen
