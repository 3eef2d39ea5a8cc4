// Windows: the program's path from GetModuleFileNameW; elevation from IsUserAnAdmin; the
// console switched to UTF-8 so log lines with dashes and pictographs print on any code page.

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <vector>

#include "platform/program.h"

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

// A failure of the call counts as "not elevated".
bool is_running_elevated() { return IsUserAnAdmin() != FALSE; }

void prepare_console() {
    // The windowed launcher has no console of its own; started from a command prompt, its log
    // lines go to that prompt's console (started from Explorer there is none, and nothing shows).
    if (GetStdHandle(STD_OUTPUT_HANDLE) == nullptr && AttachConsole(ATTACH_PARENT_PROCESS)) {
        std::freopen("CONOUT$", "w", stdout);
        std::freopen("CONOUT$", "w", stderr);
    }
    // Log lines are UTF-8; the console shows them as such (redirected output keeps the bytes).
    // A failure leaves the code page as it was.
    SetConsoleOutputCP(CP_UTF8);
}

}  // namespace ravlen
