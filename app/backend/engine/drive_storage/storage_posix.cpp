// Test-file transfers on Linux and macOS: positional reads and writes on descriptors, fsync,
// and verification reads that bypass the file cache (see page_cache.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/errors.h"
#include "platform/unique_fd.h"
#include "drive_storage/fd_io.h"
#include "drive_storage/page_cache.h"
#include "drive_storage/storage_io.h"
#include "drive_storage/drive_storage.h"
#include "io/aligned_window.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace ravlen::drive_detail {
namespace {

// Offsets, lengths and buffers of uncached reads are aligned to this (the largest logical
// block size of common devices).
constexpr std::uint64_t DIRECT_ALIGN = 4096;

// A new test file at the first free name of `wanted` (see numbered_path); `created` is set to
// its path. Never opens an existing file, and never follows a link planted at the name.
UniqueFd create_test_file(const std::string& wanted, std::string& created) {
    for (int attempt = 1; attempt <= MAX_NAME_ATTEMPTS; ++attempt) {
        const std::string path = numbered_path(wanted, attempt);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_BINARY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            disable_cache(fd);
            created = path;
            return UniqueFd(fd);
        }
        if (errno != EEXIST) throw_os_error(errno, path);
    }
    throw_os_error(EEXIST, wanted);
}

void sync_fd(int fd, const std::string& path) {
    if (::fsync(fd) != 0) throw_os_error(errno, path);
}

}  // namespace

struct SegmentedFile::Segment {
    std::string path;
    UniqueFd fd;        // reads and writes, through the cache
    UniqueFd uncached;  // verification reads, opened on the first read
    bool uncached_refused = false;
    // The aligned target of the uncached reads, kept from one read to the next: a fresh buffer
    // for every read costs a page fault per page, more than the transfer itself in a VM.
    AlignedBuffer window_buffer;
    std::size_t window_capacity = 0;
};

void SegmentedFile::SegmentDeleter::operator()(Segment* segment) const noexcept { delete segment; }

SegmentedFile::~SegmentedFile() { close(); }

SegmentedFile::Segment& SegmentedFile::open_segment(std::uint64_t index) {
    auto it = segments_.find(index);
    if (it != segments_.end()) return *it->second;
    std::unique_ptr<Segment, SegmentDeleter> segment(new Segment);
    segment->fd = create_test_file(segment_path(index), segment->path);
    created_.emplace(index, segment->path);
    return *segments_.emplace(index, std::move(segment)).first->second;
}

void write_piece(SegmentedFile::Segment& segment, std::uint64_t local, ByteView data, const TickCallback&) {
    write_all(segment.fd.get(), segment.path, local, data);
}

bool is_readable(const SegmentedFile::Segment& segment) { return segment.fd.get() >= 0; }

Bytes read_piece(SegmentedFile::Segment& segment, std::uint64_t local, std::size_t n, const TickCallback&) {
    if (!segment.uncached_refused && segment.uncached.get() < 0) {
        const int fd = open_uncached_reader(segment.path);
        if (fd >= 0) {
            segment.uncached.reset(fd);
        } else if (errno == EINVAL || errno == EOPNOTSUPP) {
            segment.uncached_refused = true;
        } else {
            throw_os_error(errno, segment.path);
        }
    }
    if (!segment.uncached_refused) {
        const AlignedWindow aligned = aligned_window(local, n, DIRECT_ALIGN);
        const std::uint64_t start = aligned.start;
        const std::size_t window = static_cast<std::size_t>(aligned.length);
        if (window > segment.window_capacity) {
            segment.window_capacity = 0;
            segment.window_buffer = aligned_buffer(window, DIRECT_ALIGN);
            segment.window_capacity = window;
        }
        std::uint8_t* const buffer = segment.window_buffer.get();
        try {
            const std::size_t got = read_into(segment.uncached.get(), segment.path, start, buffer, window, true);
            const std::size_t skip = static_cast<std::size_t>(local - start);
            if (got <= skip) return {};
            const std::size_t take = std::min(n, got - skip);
            return Bytes(buffer + skip, buffer + skip + take);
        } catch (const OsError& e) {
            // Some filesystems open with O_DIRECT but refuse the transfer itself.
            if (e.error_number() != EINVAL) throw;
            segment.uncached.reset();
            segment.uncached_refused = true;
        }
    }
    // Fallback: the pages were made clean by the block's fsync; dropping them makes this read
    // fetch the data from the device, and dropping them again keeps later reads honest.
    Bytes out(n);
    drop_cached_pages(segment.fd.get(), local, n);
    const std::size_t got = read_into(segment.fd.get(), segment.path, local, out.data(), n, false);
    drop_cached_pages(segment.fd.get(), local, n);
    out.resize(got);
    return out;
}

void SegmentedFile::fsync_at(std::uint64_t offset) {
    const auto it = segments_.find(offset / FILE_CHUNK_SIZE);
    if (it == segments_.end() || it->second->fd.get() < 0) return;
    sync_fd(it->second->fd.get(), it->second->path);
    // Written pages are clean now; forgetting them keeps the memory free and lets buffered
    // reads, where uncached ones are refused, reach the device.
    drop_cached_pages(it->second->fd.get(), 0, 0);
}

void SegmentedFile::close() noexcept { segments_.clear(); }

void remove_file_quietly(const std::string& path) noexcept { ::unlink(path.c_str()); }

void PointFileSet::pwrite(std::uint64_t offset, ByteView data, const TickCallback&) {
    UniqueFd fd;
    std::string path;
    if (const auto it = created_.find(offset); it != created_.end()) {
        // This set's own file from an earlier write of the offset: rewritten from the start.
        path = it->second;
        fd.reset(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_BINARY | O_CLOEXEC));
        if (fd.get() < 0) throw_os_error(errno, path);
        disable_cache(fd.get());
    } else {
        fd = create_test_file(point_path(offset), path);
        created_.emplace(offset, path);
    }
    write_all(fd.get(), path, 0, data);
    sync_fd(fd.get(), path);
    drop_cached_pages(fd.get(), 0, 0);
}

Bytes PointFileSet::pread(std::uint64_t offset, std::size_t n, const TickCallback&) {
    const auto it = created_.find(offset);
    if (it == created_.end()) return {};
    const std::string& path = it->second;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_BINARY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return {};
        throw_os_error(errno, path);
    }
    Bytes out(n);
    out.resize(read_into(fd.get(), path, 0, out.data(), n, false));
    return out;
}

}  // namespace ravlen::drive_detail

namespace ravlen::drive_detail {

// Buffered POSIX writes gain nothing from larger transfers; small chunks keep progress smooth.
extern const std::size_t CHUNK_SIZE = 262144;

}  // namespace ravlen::drive_detail
