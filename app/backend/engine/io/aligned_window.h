#pragma once
// The smallest aligned window that covers a byte range. Windows volumes and handles opened
// without buffering accept only transfers whose offset and length are multiples of the sector
// size, so every such read is widened to this window and the asked bytes are cut out of it.

#include <cstdint>

namespace ravlen {

struct AlignedWindow {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool operator==(const AlignedWindow&) const = default;
};

// start = offset rounded down to `align`; end = offset + length rounded up; length = end - start.
constexpr AlignedWindow aligned_window(std::uint64_t offset, std::uint64_t length, std::uint64_t align = 4096) {
    const std::uint64_t start = offset / align * align;
    const std::uint64_t end = (offset + length + align - 1) / align * align;
    return {start, end - start};
}

}  // namespace ravlen
