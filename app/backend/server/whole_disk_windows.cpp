// The disk of a path on Windows is its drive: the drive letter of the full path in upper case
// (E: for E:\Photos), or for a network path the part naming server and share. A volume path
// (\\.\E:, as a raw scan reads it) names drive E: too, so that it matches folders on that drive.

#include <cwctype>
#include <string>

#include "common/windows_util.h"
#include "server/recovery.h"

namespace ravlen::detail {

std::string _whole_disk_id(const std::string& path) {
    const std::wstring wide = win::widen(path);
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return "";
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return "";
    full.resize(length);
    for (wchar_t& c : full) {
        if (c == L'/') c = L'\\';
    }
    if (full.rfind(L"\\\\.\\", 0) == 0 || full.rfind(L"\\\\?\\", 0) == 0) full.erase(0, 4);
    if (full.size() >= 2 && full[1] == L':' && std::iswalpha(full[0])) {
        return win::narrow(std::wstring(1, static_cast<wchar_t>(std::towupper(full[0])))) + ":";
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        // \\server\share\folder: up to the end of the share name.
        const std::size_t server_end = full.find(L'\\', 2);
        if (server_end == std::wstring::npos || server_end == 2) return "";
        const std::wstring id = full.substr(0, full.find(L'\\', server_end + 1));
        return id.size() > server_end + 1 ? win::narrow(id) : "";
    }
    return "";
}

}  // namespace ravlen::detail
