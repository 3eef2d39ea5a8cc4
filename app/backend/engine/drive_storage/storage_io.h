#pragma once
// The platform half of the test-file storage: one file per platform implements these, and
// storage.cpp builds the segment arithmetic and the bookkeeping on top of them.

#include <cstdint>
#include <string>

#include "drive_storage/drive_storage.h"

namespace ravlen::drive_detail {

void write_piece(SegmentedFile::Segment& segment, std::uint64_t local, ByteView data, const TickCallback& tick);
Bytes read_piece(SegmentedFile::Segment& segment, std::uint64_t local, std::size_t n, const TickCallback& tick);
// False where the segment can no longer be read (POSIX: its descriptor is closed).
bool is_readable(const SegmentedFile::Segment& segment);
void remove_file_quietly(const std::string& path) noexcept;

// Test files are created, never reused: a file or link already at a name is left alone and the
// next free name taken. Attempt 1 is `path` itself, then "stem (2).ext", "stem (3).ext" ...
inline constexpr int MAX_NAME_ATTEMPTS = 1000;
std::string numbered_path(const std::string& path, int attempt);

}  // namespace ravlen::drive_detail
