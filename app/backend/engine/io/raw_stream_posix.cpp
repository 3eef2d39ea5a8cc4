// Plain-file RawStream over POSIX descriptors (Linux and macOS): image files and device nodes,
// opened by open_device (which may get a disk's descriptor from the disk manager).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/errors.h"
#include "io/raw_stream.h"
#include "platform/device_open.h"

namespace ravlen {
namespace {

class FileRawStream final : public RawStream {
public:
    FileRawStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~FileRawStream() override { close(); }

    std::int64_t seek(std::int64_t offset, int whence) override {
        if (fd_ < 0) throw_os_error(EBADF, path_);
        std::int64_t base = 0;
        if (whence == 1) {
            base = pos_;
        } else if (whence == 2) {
            // lseek(SEEK_END) also works for block devices, whose st_size is 0.
            off_t end = ::lseek(fd_, 0, SEEK_END);
            if (end < 0) throw_os_error(errno, path_);
            base = end;
        } else if (whence != 0) {
            throw_os_error(EINVAL, path_);
        }
        if (base + offset < 0) throw_os_error(EINVAL, path_);
        pos_ = base + offset;
        return pos_;
    }

    std::int64_t tell() const override { return pos_; }

    Bytes read(std::int64_t n) override {
        if (fd_ < 0) throw_os_error(EBADF, path_);
        if (n < 0) {
            off_t end = ::lseek(fd_, 0, SEEK_END);
            if (end < 0) throw_os_error(errno, path_);
            n = std::max<std::int64_t>(0, end - pos_);
        }
        Bytes out(static_cast<std::size_t>(n));
        std::size_t got = 0;
        while (got < out.size()) {
            ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(pos_ + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                throw_os_error(errno, path_);
            }
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        pos_ += static_cast<std::int64_t>(got);
        return out;
    }

    void close() override {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
    std::string path_;
    std::int64_t pos_ = 0;
};

}  // namespace

std::unique_ptr<RawStream> open_file_raw_stream(const std::string& path, AskForAccess ask) {
    UniqueFd fd = open_device(path, O_RDONLY, ask);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
    return std::make_unique<FileRawStream>(fd.release(), path);
}

// No volume paths here: a name that looks like one is a file name like any other.
std::unique_ptr<RawStream> open_raw_stream(const std::string& path, AskForAccess ask) {
    return open_file_raw_stream(path, ask);
}

}  // namespace ravlen
