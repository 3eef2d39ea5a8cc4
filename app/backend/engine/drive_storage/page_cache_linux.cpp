// Linux: O_DIRECT readers, and posix_fadvise(POSIX_FADV_DONTNEED) where O_DIRECT is refused.
#include <fcntl.h>

#include "drive_storage/page_cache.h"

namespace ravlen::drive_detail {

void disable_cache(int) noexcept {}

int open_uncached_reader(const std::string& path) noexcept {
    return ::open(path.c_str(), O_RDONLY | O_DIRECT | O_NOFOLLOW | O_CLOEXEC);
}

void drop_cached_pages(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
    ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

}  // namespace ravlen::drive_detail
