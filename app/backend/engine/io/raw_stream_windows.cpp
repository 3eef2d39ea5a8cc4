// RawStreams on Windows: plain files (images, and devices opened like files) through CreateFileW
// with positional reads, and the volume handle under the raw volume reader.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>

#include "core/errors.h"
#include "platform/windows_util.h"
#include "io/raw_stream.h"
#include "io/raw_volume.h"

namespace ravlen {
namespace {

using win::UniqueHandle;

// ReadFile takes a 32-bit count; longer transfers go in pieces of this size (a multiple of the
// volume's alignment).
constexpr std::size_t MAX_TRANSFER = std::size_t{1} << 30;

std::optional<std::int64_t> reported_length(HANDLE handle) {
    GET_LENGTH_INFORMATION info{};
    DWORD returned = 0;
    if (!::DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &returned, nullptr)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(info.Length.QuadPart);
}

// Seeks, reads and refusals as the POSIX stream does, deliberately; only the calls differ.
class FileRawStream final : public RawStream {
public:
    FileRawStream(UniqueHandle handle, std::string path) : handle_(std::move(handle)), path_(std::move(path)) {}
    ~FileRawStream() override { close(); }

    std::int64_t seek(std::int64_t offset, int whence) override {
        if (!handle_) win::throw_error(ERROR_INVALID_HANDLE, path_);
        std::int64_t base = 0;
        if (whence == 1) {
            base = pos_;
        } else if (whence == 2) {
            base = end();
        } else if (whence != 0) {
            throw_os_error(EINVAL, path_);
        }
        if (base + offset < 0) throw_os_error(EINVAL, path_);
        pos_ = base + offset;
        return pos_;
    }

    std::int64_t tell() const override { return pos_; }

    Bytes read(std::int64_t n) override {
        if (!handle_) win::throw_error(ERROR_INVALID_HANDLE, path_);
        if (n < 0) n = std::max<std::int64_t>(0, end() - pos_);
        Bytes out(static_cast<std::size_t>(n));
        std::size_t got = 0;
        while (got < out.size()) {
            // A synchronous handle reads at the OVERLAPPED's offset, like pread.
            OVERLAPPED at{};
            const std::uint64_t offset = static_cast<std::uint64_t>(pos_) + got;
            at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            const DWORD want = static_cast<DWORD>(std::min(out.size() - got, MAX_TRANSFER));
            DWORD n_read = 0;
            if (!::ReadFile(handle_.get(), out.data() + got, want, &n_read, &at)) {
                const DWORD code = ::GetLastError();
                if (code == ERROR_HANDLE_EOF) break;
                win::throw_error(code, path_);
            }
            if (n_read == 0) break;
            got += n_read;
        }
        out.resize(got);
        pos_ += static_cast<std::int64_t>(got);
        return out;
    }

    void close() override { handle_.reset(); }

private:
    // The size of a file, or the reported length of a device opened as a file.
    std::int64_t end() {
        LARGE_INTEGER size{};
        if (::GetFileSizeEx(handle_.get(), &size)) return size.QuadPart;
        const DWORD code = ::GetLastError();
        if (const auto length = reported_length(handle_.get())) return *length;
        win::throw_error(code, path_);
    }

    UniqueHandle handle_;
    std::string path_;
    std::int64_t pos_ = 0;
};

class Win32VolumeHandle final : public detail::VolumeHandle {
public:
    explicit Win32VolumeHandle(UniqueHandle handle) : handle_(std::move(handle)) {}

    bool set_position(std::uint64_t offset) override {
        LARGE_INTEGER to{};
        to.QuadPart = static_cast<LONGLONG>(offset);
        return ::SetFilePointerEx(handle_.get(), to, nullptr, FILE_BEGIN) != FALSE;
    }

    std::optional<std::size_t> read(std::uint8_t* buffer, std::size_t length) override {
        std::size_t got = 0;
        while (got < length) {
            const DWORD want = static_cast<DWORD>(std::min(length - got, MAX_TRANSFER));
            DWORD n = 0;
            if (!::ReadFile(handle_.get(), buffer + got, want, &n, nullptr)) {
                if (got == 0) return std::nullopt;
                break;  // what came before the failure is still good
            }
            got += n;
            if (n < want) break;
        }
        return got;
    }

    void close() noexcept override { handle_.reset(); }

private:
    UniqueHandle handle_;
};

}  // namespace

// Windows has no disk manager to ask: a raw volume needs the administrator copy of the program.
std::unique_ptr<RawStream> open_file_raw_stream(const std::string& path, AskForAccess) {
    const std::wstring wide = win::widen(path);
    // Opening a folder fails with "access denied" on Windows, which would read as a permission
    // problem; say what it is instead.
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        throw OsError(EISDIR, "[Errno " + std::to_string(EISDIR) + "] Is a directory: '" + path + "'");
    }
    UniqueHandle handle(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) win::throw_error(::GetLastError(), path);
    return std::make_unique<FileRawStream>(std::move(handle), path);
}

std::unique_ptr<RawStream> open_raw_stream(const std::string& path, AskForAccess) {
    // A plain handle on a volume refuses every read that is not sector-aligned.
    if (is_volume_path(path)) return detail::open_win32_raw_volume(path);
    return open_file_raw_stream(path);
}

namespace detail {

std::unique_ptr<Win32RawVolume> open_win32_raw_volume(const std::string& path) {
    // Buffered and shared with every other reader and writer of the volume.
    UniqueHandle handle(::CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
    if (!handle) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_ACCESS_DENIED) {
            throw PermissionError(static_cast<int>(code),
                                  "Access denied opening raw volume " + path + ": " + win::error_text(code));
        }
        throw OsError(static_cast<int>(code), "Could not open raw volume " + path + ": " + win::error_text(code));
    }
    const std::optional<std::int64_t> length = reported_length(handle.get());
    return std::make_unique<Win32RawVolume>(std::make_unique<Win32VolumeHandle>(std::move(handle)), length);
}

}  // namespace detail
}  // namespace ravlen
