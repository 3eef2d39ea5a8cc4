// Windows: the home folder is the user's profile folder (%USERPROFILE%, as "~" means there), or
// where the shell keeps the profile when the variable is missing.
#include <windows.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/user_paths.h"

namespace ravlen {

std::filesystem::path home_directory() {
    if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile != nullptr && *profile != L'\0') {
        return std::filesystem::path(std::wstring(profile));
    }
    PWSTR folder = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder)) && folder != nullptr) {
        out = std::filesystem::path(std::wstring(folder));
    }
    ::CoTaskMemFree(folder);
    return out;
}

}  // namespace ravlen
