// Test-file transfers on Windows. Every transfer and flush is time-limited (win_io.h), so a
// failing drive cannot hang the test. Segment data is read back through a second handle per
// segment opened without buffering, so verification reads reach the device and not the system's
// cache. Files left over from an earlier run are reused without truncation; a test only reads
// what it wrote itself.
#include <windows.h>

#include "common/errors.h"
#include "common/windows_util.h"
#include "drive_tester/storage_io.h"
#include "drive_tester/test_storage.h"
#include "drive_tester/win_io.h"

namespace ravlen::drive_detail {

struct SegmentedFile::Segment {
    std::string path;
    win::UniqueHandle write;  // buffered, for writes and flushes
    win::UniqueHandle read;   // without buffering, opened on the first read
};

void SegmentedFile::SegmentDeleter::operator()(Segment* segment) const noexcept { delete segment; }

SegmentedFile::~SegmentedFile() { close(); }

// The same bookkeeping as on POSIX: the segment enters the created set once its file is open.
SegmentedFile::Segment& SegmentedFile::open_segment(std::uint64_t index) {
    auto it = segments_.find(index);
    if (it != segments_.end()) return *it->second;
    std::unique_ptr<Segment, SegmentDeleter> segment(new Segment);
    segment->path = segment_path(index);
    segment->write = _win_open_overlapped(segment->path);
    created_.insert(index);
    return *segments_.emplace(index, std::move(segment)).first->second;
}

void write_piece(SegmentedFile::Segment& segment, std::uint64_t local, ByteView data, const TickCallback& tick) {
    _win_io_with_timeout(segment.write.get(), true, local, data, 0, {}, tick);
}

bool is_readable(const SegmentedFile::Segment& segment) { return static_cast<bool>(segment.write); }

Bytes read_piece(SegmentedFile::Segment& segment, std::uint64_t local, std::size_t n, const TickCallback& tick) {
    if (!segment.read) segment.read = _win_open_overlapped(segment.path, true);
    return _win_aligned_pread(segment.read.get(), local, n, NO_BUFFERING_ALIGN, tick);
}

void SegmentedFile::fsync_at(std::uint64_t offset) {
    const auto it = segments_.find(offset / FILE_CHUNK_SIZE);
    if (it == segments_.end() || !it->second->write) return;
    _win_flush_with_timeout(it->second->write.get());
}

// The handles must be closed before the files can be deleted.
void SegmentedFile::close() noexcept { segments_.clear(); }

void remove_file_quietly(const std::string& path) noexcept { ::DeleteFileW(win::widen(path).c_str()); }

void PointFileSet::pwrite(std::uint64_t offset, ByteView data, const TickCallback&) {
    win::UniqueHandle file = _win_open_overlapped(point_path(offset));
    created_.insert(offset);
    _win_io_with_timeout(file.get(), true, 0, data, 0);
    _win_flush_with_timeout(file.get());
}

Bytes PointFileSet::pread(std::uint64_t offset, std::size_t n, const TickCallback&) {
    const std::string path = point_path(offset);
    // Opening creates a missing file, so look first: an offset never written reads as nothing.
    if (::GetFileAttributesW(win::widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    }
    win::UniqueHandle file = _win_open_overlapped(path);
    return _win_io_with_timeout(file.get(), false, 0, {}, n);
}

// Larger transfers suit overlapped Windows I/O; each one still ticks while pending.
extern const std::size_t CHUNK_SIZE = 4194304;

}  // namespace ravlen::drive_detail
