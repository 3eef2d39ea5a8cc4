#pragma once
// The platform half of the test-file storage: one file per platform implements these, and
// storage.cpp builds the segment arithmetic and the bookkeeping on top of them.

#include <cstdint>
#include <string>

#include "drive_tester/test_storage.h"

namespace ravlen::drive_detail {

void write_piece(SegmentedFile::Segment& segment, std::uint64_t local, ByteView data, const TickCallback& tick);
Bytes read_piece(SegmentedFile::Segment& segment, std::uint64_t local, std::size_t n, const TickCallback& tick);
// False where the segment can no longer be read (POSIX: its descriptor is closed).
bool is_readable(const SegmentedFile::Segment& segment);
void remove_file_quietly(const std::string& path) noexcept;

}  // namespace ravlen::drive_detail
