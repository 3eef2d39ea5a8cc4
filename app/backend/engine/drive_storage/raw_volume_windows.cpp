// Raw volume access for the raw tests on Windows: the volume opened for reading and writing,
// locked (no other program can open it) and dismounted (the filesystem lets go of it; the system
// mounts it again on the next access after the lock is released). Every transfer is
// time-limited; nothing is flushed at close.
#include <windows.h>
#include <winioctl.h>

#include "core/errors.h"
#include "drive_storage/drive_storage.h"
#include "drive_storage/timed_io.h"
#include "drive_storage/win_io.h"

namespace ravlen::drive_detail {
namespace {

using win::UniqueHandle;

// A control request on the volume. The handle is overlapped, so the request gets an OVERLAPPED
// of its own and is waited for, rather than relying on how the system treats a missing one.
// Returns ERROR_SUCCESS or the system's error code.
DWORD volume_control(HANDLE volume, DWORD code, void* out = nullptr, DWORD out_size = 0) {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return ::GetLastError();
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD returned = 0;
    if (::DeviceIoControl(volume, code, nullptr, 0, out, out_size, &returned, &overlapped)) return ERROR_SUCCESS;
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return error;
    if (::GetOverlappedResult(volume, &overlapped, &returned, TRUE)) return ERROR_SUCCESS;
    return ::GetLastError();
}

class Win32VolumeTransfers final : public VolumeTransfers {
public:
    explicit Win32VolumeTransfers(UniqueHandle handle) : handle_(std::move(handle)) {}
    ~Win32VolumeTransfers() override { close(); }

    void set_locked() { locked_ = true; }
    void set_dismounted() { dismounted_ = true; }

    Bytes read(std::uint64_t offset, std::size_t n) override {
        return _win_io_with_timeout(handle_.get(), false, offset, {}, n);
    }
    void write(std::uint64_t offset, ByteView data, const TickCallback& tick) override {
        _win_io_with_timeout(handle_.get(), true, offset, data, 0, {}, tick);
    }
    void flush() override { _win_flush_with_timeout(handle_.get()); }
    std::optional<std::int64_t> length() override {
        GET_LENGTH_INFORMATION info{};
        if (volume_control(handle_.get(), IOCTL_DISK_GET_LENGTH_INFO, &info, sizeof info) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(info.Length.QuadPart);
    }
    void close() noexcept override {
        if (locked_) {
            volume_control(handle_.get(), FSCTL_UNLOCK_VOLUME);  // a failure changes nothing here
            locked_ = false;
        }
        handle_.reset();
    }

private:
    UniqueHandle handle_;
    bool locked_ = false;
    bool dismounted_ = false;
};

}  // namespace

bool raw_volume_supported() { return true; }

std::unique_ptr<RawVolume> open_raw_volume(const std::string& drive_letter) {
    const std::string path = "\\\\.\\" + drive_letter;
    UniqueHandle handle(::CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                      nullptr));
    if (!handle) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_ACCESS_DENIED) {
            throw PermissionError(static_cast<int>(code), "Access denied opening " + path +
                                                              " \xE2\x80\x94 this requires running as Administrator.");
        }
        throw OsError(static_cast<int>(code), "Could not open " + path + ": " + win::error_text(code));
    }
    if (const DWORD code = volume_control(handle.get(), FSCTL_LOCK_VOLUME); code != ERROR_SUCCESS) {
        throw OsError(static_cast<int>(code), "Could not get exclusive access to " + drive_letter +
                                                  " \xE2\x80\x94 close every other window, program, and Explorer view "
                                                  "using this drive and try again: " +
                                                  win::error_text(code));
    }
    const HANDLE volume = handle.get();
    auto transfers = std::make_unique<Win32VolumeTransfers>(std::move(handle));
    transfers->set_locked();
    if (const DWORD code = volume_control(volume, FSCTL_DISMOUNT_VOLUME); code != ERROR_SUCCESS) {
        transfers->close();  // unlocks and closes
        throw OsError(static_cast<int>(code),
                      "Could not dismount " + drive_letter + " for raw access: " + win::error_text(code));
    }
    transfers->set_dismounted();
    return std::make_unique<RawVolumeAccess>(drive_letter, std::move(transfers));
}

}  // namespace ravlen::drive_detail
