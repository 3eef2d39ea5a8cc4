#pragma once
// Little-endian field readers for on-disk structures. Every read is bounds-checked against the
// buffer: a field that does not fit reads as 0, so parsers of hostile data never read out of
// range.

#include <cstddef>
#include <cstdint>
#include <functional>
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
inline std::uint16_t be16(ByteView d, std::size_t o) {
    if (o > d.size() || 2 > d.size() - o) return 0;
    return static_cast<std::uint16_t>(d[o] << 8 | d[o + 1]);
}
inline std::uint64_t be64(ByteView d, std::size_t o) {
    if (o > d.size() || 8 > d.size() - o) return 0;
    return (std::uint64_t{be32(d, o)} << 32) | be32(d, o + 4);
}

// Receives content piece by piece, in order. Whatever it throws ends the read that feeds it and
// reaches that read's caller.
using ByteSink = std::function<void(ByteView)>;

// A sink that appends every piece to `out`.
inline ByteSink append_to(Bytes& out) {
    return [&out](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); };
}

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

// Position of the first occurrence of `needle` in `hay` at or after `from`, or NOT_FOUND. Made
// for the short markers of file formats (footers, structure words) over large buffers.
std::size_t find_bytes(ByteView hay, ByteView needle, std::size_t from = 0);

namespace detail {
// find_bytes without the vector path, as on a processor without AVX2 (for tests).
std::size_t find_bytes_portable(ByteView hay, ByteView needle, std::size_t from = 0);
}  // namespace detail

}  // namespace ravlen
