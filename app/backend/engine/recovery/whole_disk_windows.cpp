// The disk of a path on Windows is its drive: the drive part of the full path, a letter in upper
// case (E: for E:\Photos), or for a network path the part naming server and share. A volume
// path (\\.\E:, as a raw scan reads it) names drive E: too, so that it matches folders on it.

#include <cctype>
#include <string>

#include "core/drive_part.h"
#include "platform/windows_util.h"
#include "recovery/recovery.h"

namespace ravlen::detail {

std::string _whole_disk_id(const std::string& path) {
    const std::wstring wide = win::widen(path);
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return "";
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return "";
    full.resize(length);
    std::string drive = windows_drive_part(win::narrow(full));
    if (drive.size() == 6 && (drive.rfind("\\\\.\\", 0) == 0 || drive.rfind("\\\\?\\", 0) == 0)) drive.erase(0, 4);
    if (drive.size() == 2 && drive[1] == ':') drive[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
    return drive;
}

}  // namespace ravlen::detail
