#pragma once
// How the POSIX storage keeps the system's file cache out of verification reads. Linux reads
// through O_DIRECT and drops cached pages; macOS switches the cache off per file.

#include <cstdint>
#include <string>

namespace ravlen::drive_detail {

// Applied to every descriptor that writes test data (macOS: F_NOCACHE; failures ignored).
void disable_cache(int fd) noexcept;
// A read-only descriptor whose reads bypass the file cache, or -1 with errno set. EINVAL means
// the filesystem refuses uncached reads; the caller then falls back to drop_cached_pages.
int open_uncached_reader(const std::string& path) noexcept;
// Asks the system to forget the clean cached pages of a range (length 0: to the end), so the
// next buffered read fetches them from the device. Failures are ignored.
void drop_cached_pages(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

}  // namespace ravlen::drive_detail
