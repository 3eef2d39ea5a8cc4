// Windows: the program's path from GetModuleFileNameW; elevation from IsUserAnAdmin; the
// console switched to UTF-8 so log lines with dashes and pictographs print on any code page.

#include <windows.h>
#include <shlobj.h>

#include <vector>

#include "server/lifecycle.h"

namespace ravlen {

std::filesystem::path executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

bool is_running_elevated() { return IsUserAnAdmin() != FALSE; }

void prepare_console() {
    SetConsoleOutputCP(CP_UTF8);  // a failure leaves the code page as it was
}

}  // namespace ravlen
