// Test-file transfers on Windows. Every transfer and flush is time-limited (win_io.h), so a
// failing drive cannot hang the test. Segment data is read back through a second handle per
// segment opened without buffering, so verification reads reach the device and not the system's
// cache. Test files are always new (CREATE_NEW): a file or link at a wanted name is left alone and
// the next free name taken; a test only reads what it wrote itself.
#include <windows.h>

#include "core/errors.h"
#include "platform/windows_util.h"
#include "drive_storage/storage_io.h"
#include "drive_storage/drive_storage.h"
#include "drive_storage/win_io.h"

namespace ravlen::drive_detail {

namespace {

// A new test file at the first free name of `wanted` (see numbered_path); `created` is set to
// its path.
win::UniqueHandle create_test_file(const std::string& wanted, std::string& created) {
    for (int attempt = 1; attempt <= MAX_NAME_ATTEMPTS; ++attempt) {
        const std::string path = numbered_path(wanted, attempt);
        try {
            win::UniqueHandle handle = _win_open_overlapped(path, false, true);
            created = path;
            return handle;
        } catch (const OsError& e) {
            if (e.error_number() != ERROR_FILE_EXISTS && e.error_number() != ERROR_ALREADY_EXISTS) throw;
        }
    }
    throw OsError(ERROR_FILE_EXISTS, "Could not open " + wanted + ": every free name is taken");
}

}  // namespace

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
    segment->write = create_test_file(segment_path(index), segment->path);
    created_.emplace(index, segment->path);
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
    win::UniqueHandle file;
    if (const auto it = created_.find(offset); it != created_.end()) {
        file = _win_open_overlapped(it->second);  // this set's own file from an earlier write
    } else {
        std::string path;
        file = create_test_file(point_path(offset), path);
        created_.emplace(offset, path);
    }
    _win_io_with_timeout(file.get(), true, 0, data, 0);
    _win_flush_with_timeout(file.get());
}

Bytes PointFileSet::pread(std::uint64_t offset, std::size_t n, const TickCallback&) {
    // An offset never written by this set reads as nothing.
    const auto it = created_.find(offset);
    if (it == created_.end()) return {};
    const std::string& path = it->second;
    if (::GetFileAttributesW(win::widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) return {};
    win::UniqueHandle file = _win_open_overlapped(path);
    return _win_io_with_timeout(file.get(), false, 0, {}, n);
}

// Larger transfers suit overlapped Windows I/O; each one still ticks while pending.
extern const std::size_t CHUNK_SIZE = 4194304;

}  // namespace ravlen::drive_detail
