/*
 * Loops over positional pwrite and pread calls until a request is complete; the descriptor's own
 * file position is neither used nor moved. Both loops advance by the count a call returns and
 * repeat the same call on EINTR.
 */
#include "drive_storage/fd_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "core/errors.h"

namespace ravlen::drive_detail {

AlignedBuffer aligned_buffer(std::size_t n, std::size_t align) {
    void* p = nullptr;
    // posix_memalign returns its error code instead of throwing. Raising n to align keeps a
    // request for 0 bytes from being a zero-size allocation.
    if (::posix_memalign(&p, align, std::max(n, align)) != 0) throw std::bad_alloc();
    return AlignedBuffer(static_cast<std::uint8_t*>(p));
}

void write_all(int fd, const std::string& path, std::uint64_t offset, ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t r = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, path);
        }
        if (r == 0) throw_os_error(EIO, path);
        done += static_cast<std::size_t>(r);
    }
}

std::size_t read_into(int fd, const std::string& path, std::uint64_t offset, std::uint8_t* out, std::size_t n,
                      bool stop_at_short) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, path);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
        // If 5000 of 8192 bytes arrive, the next pread would start at offset + 5000, which
        // O_DIRECT can refuse.
        if (stop_at_short && got < n) break;
    }
    return got;
}

}  // namespace ravlen::drive_detail
