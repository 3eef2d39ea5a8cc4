#pragma once
// Little-endian field readers for on-disk structures. Every read is bounds-checked against the
// buffer: a field that does not fit reads as 0, so parsers of hostile data never read out of
// range.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace ravlen {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline std::uint64_t read_le(ByteView data, std::size_t offset, std::size_t width) {
    if (offset > data.size() || width > data.size() - offset) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{data[offset + i]} << (8 * i);
    return value;
}
inline std::uint8_t le8(ByteView d, std::size_t o) { return static_cast<std::uint8_t>(read_le(d, o, 1)); }
inline std::uint16_t le16(ByteView d, std::size_t o) { return static_cast<std::uint16_t>(read_le(d, o, 2)); }
inline std::uint32_t le32(ByteView d, std::size_t o) { return static_cast<std::uint32_t>(read_le(d, o, 4)); }
inline std::uint64_t le64(ByteView d, std::size_t o) { return read_le(d, o, 8); }

inline std::uint32_t be32(ByteView d, std::size_t o) {
    if (o > d.size() || 4 > d.size() - o) return 0;
    return (std::uint32_t{d[o]} << 24) | (std::uint32_t{d[o + 1]} << 16) | (std::uint32_t{d[o + 2]} << 8) | d[o + 3];
}

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

// Position of the first occurrence of `needle` in `hay` at or after `from`, or NOT_FOUND. Scans
// with memchr for the needle's last byte, which for file-format markers (FF D9, 00 3B, IEND's
// CRC) is far rarer than the first.
inline std::size_t find_bytes(ByteView hay, ByteView needle, std::size_t from = 0) {
    const std::size_t n = needle.size();
    if (from > hay.size() || hay.size() - from < n) return NOT_FOUND;
    if (n == 0) return from;
    const std::uint8_t* base = hay.data();
    const std::uint8_t* end = base + hay.size();
    const std::uint8_t* p = base + from + n - 1;
    while (p < end) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, needle[n - 1], static_cast<std::size_t>(end - p)));
        if (p == nullptr) return NOT_FOUND;
        if (std::memcmp(p - (n - 1), needle.data(), n - 1) == 0) return static_cast<std::size_t>(p - base) - (n - 1);
        ++p;
    }
    return NOT_FOUND;
}

}  // namespace ravlen
