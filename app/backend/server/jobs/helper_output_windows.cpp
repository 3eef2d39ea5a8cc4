// The helper's output file on Windows: created with CREATE_NEW by the parent, opened with
// OPEN_EXISTING and FILE_FLAG_OPEN_REPARSE_POINT (a link at the name is opened as itself and so
// refused) and checked by the helper. Windows has no numeric user id: the owner is not checked,
// like POSIX otherwise.

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "core/errors.h"
#include "platform/windows_util.h"
#include "server/jobs/helper_output.h"

namespace ravlen::detail {

void create_helper_output(const std::string& path) {
    const HANDLE file = ::CreateFileW(win::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) win::throw_error(::GetLastError(), path);
    ::CloseHandle(file);
}

HelperOutputFile::HelperOutputFile(const std::string& path, std::optional<std::uint32_t>) : path_(path) {
    win::UniqueHandle file(::CreateFileW(win::widen(path).c_str(), FILE_APPEND_DATA,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) win::throw_error(::GetLastError(), path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) win::throw_error(::GetLastError(), path);
    std::string wrong;
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        wrong = "it is not a regular file";
    } else if (info.nNumberOfLinks != 1) {
        wrong = "it has " + std::to_string(info.nNumberOfLinks) + " links";
    }
    if (!wrong.empty()) throw OsError(EPERM, "Refusing the output file " + path + ": " + wrong);
    handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

HelperOutputFile::~HelperOutputFile() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void HelperOutputFile::write(std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(), chunk, &written, nullptr)) {
            win::throw_error(::GetLastError(), path_);
        }
        text.remove_prefix(written);
    }
}

std::optional<std::uint32_t> current_user_id() { return std::nullopt; }

}  // namespace ravlen::detail
