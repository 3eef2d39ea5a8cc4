// macOS: F_NOCACHE on every descriptor; there is no O_DIRECT and no page dropping to do.
#include <fcntl.h>

#include "drive_storage/page_cache.h"

namespace ravlen::drive_detail {

void disable_cache(int fd) noexcept { ::fcntl(fd, F_NOCACHE, 1); }

int open_uncached_reader(const std::string& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) disable_cache(fd);
    return fd;
}

void drop_cached_pages(int, std::uint64_t, std::uint64_t) noexcept {}

}  // namespace ravlen::drive_detail
