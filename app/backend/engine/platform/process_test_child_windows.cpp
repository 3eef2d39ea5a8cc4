// The child that the process runner's Windows tests start. One command per run:
//   args ...          prints its arguments joined with "|"
//   streams OUT ERR N prints OUT on standard output, ERR on standard error, exits with N
//   big OUT_BYTES ERR_BYTES   that many bytes on each stream, standard error first
//   stdin             prints how many bytes standard input held
//   sleep MS          sleeps
//   grandchild        starts "sleep 30000" of itself, prints its process id, waits for it
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void write_all(HANDLE h, const std::string& text) {
    DWORD done = 0;
    std::size_t at = 0;
    while (at < text.size() && ::WriteFile(h, text.data() + at, static_cast<DWORD>(text.size() - at), &done, nullptr)) {
        at += done;
    }
}

}  // namespace

int main() {
    // The arguments as the runner sent them (UTF-16), turned into UTF-8 text.
    int argc = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
        if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
        args.push_back(arg);
    }
    ::LocalFree(wide);
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    if (argc < 2) return 100;
    const std::string command = argv[1];
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (command == "args") {
        std::string joined;
        for (int i = 2; i < argc; ++i) joined += std::string(i > 2 ? "|" : "") + argv[i];
        write_all(out, joined);
        return 0;
    }
    if (command == "streams" && argc == 5) {
        write_all(out, argv[2]);
        write_all(err, argv[3]);
        return std::atoi(argv[4]);
    }
    if (command == "big" && argc == 4) {
        write_all(err, std::string(std::strtoul(argv[3], nullptr, 10), 'e'));
        write_all(out, std::string(std::strtoul(argv[2], nullptr, 10), 'o'));
        return 0;
    }
    if (command == "stdin") {
        char buffer[4096];
        DWORD n = 0;
        unsigned long total = 0;
        while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) total += n;
        write_all(out, std::to_string(total));
        return 0;
    }
    if (command == "sleep" && argc == 3) {
        ::Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
        return 0;
    }
    if (command == "grandchild") {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 30000";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
            return 101;
        }
        write_all(out, std::to_string(info.dwProcessId) + "\n");
        ::WaitForSingleObject(info.hProcess, INFINITE);
        return 0;
    }
    return 100;
}
