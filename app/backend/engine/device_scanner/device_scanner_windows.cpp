// DeviceScanner on Windows: the drive letters the system reports (removable, fixed and network
// drives with their usage), device sizes from the volume's reported length, the volume path
// behind a folder ("\\.\D:" for D:\Photos: the volume, not the physical disk that holds it).
#include <windows.h>
#include <winioctl.h>

#include "core/drive_part.h"
#include "platform/windows_util.h"
#include "device_scanner/device_scanner.h"
#include "io/raw_stream.h"

namespace ravlen {
namespace {

using win::UniqueHandle;

// The length of a regular file (links followed); absent when `path` is not one.
std::optional<std::int64_t> regular_file_size(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return std::nullopt;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

std::int64_t volume_length(const std::wstring& path) {
    const UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
    if (!handle) return 0;
    GET_LENGTH_INFORMATION info{};
    DWORD returned = 0;
    if (!::DeviceIoControl(handle.get(), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &returned,
                           nullptr)) {
        return 0;
    }
    return static_cast<std::int64_t>(info.Length.QuadPart);
}

std::wstring absolute_path(const std::wstring& path) {
    const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return {};
    std::wstring out(n, L'\0');
    const DWORD written = ::GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
    if (written == 0 || written >= n) return {};
    out.resize(written);
    return out;
}

}  // namespace

std::vector<DriveTarget> DeviceScanner::get_available_targets(const std::string& /*scratch_dir*/) {
    std::vector<DriveTarget> out;
    const DWORD mask = ::GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        if ((mask & (DWORD{1} << i)) == 0) continue;
        const char letter = static_cast<char>('A' + i);
        const std::wstring root = {static_cast<wchar_t>(L'A' + i), L':', L'\\'};
        const UINT type = ::GetDriveTypeW(root.c_str());
        if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED && type != DRIVE_REMOTE) continue;
        // An empty card-reader slot has no usage to read; it is no target.
        ULARGE_INTEGER free_to_caller{}, total{};
        if (!::GetDiskFreeSpaceExW(root.c_str(), &free_to_caller, &total, nullptr)) continue;
        if (auto target = detail::drive_letter_target(letter, type, static_cast<std::int64_t>(total.QuadPart),
                                                      static_cast<std::int64_t>(free_to_caller.QuadPart))) {
            out.push_back(std::move(*target));
        }
    }
    return out;
}

std::int64_t DeviceScanner::get_device_byte_size(const std::string& device_path) {
    const std::wstring wide = win::widen(device_path);
    if (const auto size = regular_file_size(wide)) return *size;
    if (is_volume_path(device_path)) return volume_length(wide);
    return 0;
}

std::optional<std::string> DeviceScanner::get_whole_disk_raw_path(const std::string& mount_path) {
    const std::wstring absolute = absolute_path(win::widen(mount_path));
    const std::string drive = windows_drive_part(win::narrow(absolute));
    if (drive.size() != 2 || drive[1] != ':') return std::nullopt;
    const DWORD attributes = ::GetFileAttributesW(win::widen(drive + "\\").c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    return "\\\\.\\" + drive;
}

}  // namespace ravlen
