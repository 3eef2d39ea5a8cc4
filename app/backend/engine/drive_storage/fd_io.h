#pragma once
// Whole transfers on POSIX descriptors, and aligned buffers for O_DIRECT transfers: shared by the
// test files (storage_posix.cpp) and the raw block device (block_device_linux.cpp).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/bytes.h"

namespace ravlen::drive_detail {

struct AlignedFree {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<std::uint8_t, AlignedFree>;

// At least `n` bytes (and at least `align`) starting at a multiple of `align`, a power of two.
// Throws std::bad_alloc.
AlignedBuffer aligned_buffer(std::size_t n, std::size_t align);

// Writes all of `data` at `offset`, retrying interrupted and partial writes. Throws OsError
// (naming `path`), EIO when the system takes nothing.
void write_all(int fd, const std::string& path, std::uint64_t offset, ByteView data);

// Reads until n bytes or the end of the file. With `stop_at_short` (uncached reads) a short
// transfer is taken as the end, since the next position would no longer be aligned. Throws
// OsError naming `path`.
std::size_t read_into(int fd, const std::string& path, std::uint64_t offset, std::uint8_t* out, std::size_t n,
                      bool stop_at_short);

}  // namespace ravlen::drive_detail
