// The window on Windows. There is no WebKitGTK here: the page is shown in a chromeless app
// window of the system's Edge browser (--app), with a profile folder of the program's own so it
// never mixes with the user's browsing and always starts a browser process of its own. The
// browser runs in a job object: when its last process ends (the user closed the window) the
// window loop returns and the program ends, and when the program ends (a shutdown request, a
// takeover) the job takes the window with it. Without Edge, the page opens in the default
// browser, and the program lives as long as the engine that serves the page answers.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/user_paths.h"
#include "platform/windows_util.h"
#include "launcher/window.h"
#include "launcher/window_windows.h"
#include "server/lifecycle/access_token.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;
using win::UniqueHandle;

constexpr auto PROBE_INTERVAL = std::chrono::milliseconds(250);
constexpr double PROBE_TIMEOUT = 2.0;
constexpr int START_PROBES = 120;  // about 30 s for the engine to answer before the page opens anyway
constexpr auto WINDOW_POLL = std::chrono::milliseconds(500);
constexpr int BROWSER_GONE_PROBES = 3;  // a default browser tab: end once the engine stops answering


std::wstring known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::wstring out;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) out = path;
    ::CoTaskMemFree(path);
    return out;
}

// The default value of the App Paths key that Edge's installer writes.
std::wstring registered_edge(HKEY root) {
    wchar_t value[MAX_PATH * 2];
    DWORD size = sizeof value;
    if (::RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr,
                       RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
        return {};
    }
    return value;
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Edge's browser process runs in this job; closing the job's handle ends whatever is left.
UniqueHandle start_in_job(std::wstring command_line) {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return {};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                          &startup, &info)) {
        return {};
    }
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    if (!::AssignProcessToJobObject(job.get(), process.get())) {
        ::TerminateProcess(process.get(), 1);
        return {};
    }
    ::ResumeThread(thread.get());
    return job;
}

std::size_t processes_in(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
    return info.ActiveProcesses;
}

}  // namespace

std::wstring find_edge() {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        const std::wstring path = registered_edge(root);
        if (!path.empty() && is_file(path)) return path;
    }
    for (REFKNOWNFOLDERID folder : {FOLDERID_ProgramFilesX86, FOLDERID_ProgramFiles, FOLDERID_LocalAppData}) {
        const std::wstring base = known_folder(folder);
        if (base.empty()) continue;
        const std::wstring path = base + L"\\Microsoft\\Edge\\Application\\msedge.exe";
        if (is_file(path)) return path;
    }
    return {};
}

std::wstring edge_command_line(const std::wstring& edge, const std::string& page_url, int width, int height,
                               const std::wstring& profile) {
    // Quoted the way the browser's own parser reads them back; none of these ends in a
    // backslash or holds a quote.
    return L"\"" + edge + L"\" --app=" + win::widen(page_url) + L" --window-size=" + std::to_wstring(width) + L"," +
           std::to_wstring(height) + L" \"--user-data-dir=" + profile +
           L"\" --no-first-run --no-default-browser-check";
}

std::wstring window_profile_folder() {
    std::wstring base = known_folder(FOLDERID_LocalAppData);
    if (base.empty()) base = home_directory().wstring();
    return base + L"\\Ravlen Recovery\\Window Profile";
}

bool open_display(int&, char**&) { return true; }  // every Windows session has a desktop

void run_window(const WindowOptions& options) {
    std::optional<std::string> link;
    for (int probe = 0; probe < START_PROBES && !(link = ready_page_link(options.port, PROBE_TIMEOUT)); ++probe) {
        std::this_thread::sleep_for(PROBE_INTERVAL);
    }
    // An engine that never answered: the link with the token it is most likely to take.
    const std::string page_url = link ? *link : page_link(options.port, serving_token());
    const std::wstring edge = find_edge();
    if (!edge.empty()) {
        const std::wstring profile = window_profile_folder();
        std::error_code ec;
        fs::create_directories(fs::path(profile), ec);
        if (const UniqueHandle job = start_in_job(edge_command_line(edge, page_url, options.width, options.height, profile))) {
            // Edge starts its helper processes as it goes; the window is gone once none is left.
            while (processes_in(job.get()) > 0) std::this_thread::sleep_for(WINDOW_POLL);
            return;
        }
    }
    ::ShellExecuteW(nullptr, L"open", win::widen(page_url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    for (int misses = 0; misses < BROWSER_GONE_PROBES;) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        misses = ready_page_link(options.port, PROBE_TIMEOUT) ? 0 : misses + 1;
    }
}

}  // namespace ravlen
