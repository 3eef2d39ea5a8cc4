// The token file on Windows: a new file whose access list is protected (nothing inherited from
// the folder) and grants the current user alone, written under a temporary name and moved over
// the old one. A moved file keeps its access list.

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "core/errors.h"
#include "platform/utf8_path.h"
#include "platform/windows_util.h"
#include "server/lifecycle/access_token.h"

namespace ravlen {
namespace {

// "D:P(A;;FA;;;<the user's SID>)": full access for the process's user, for nobody else.
std::wstring user_only_descriptor() {
    HANDLE process_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &process_token)) {
        win::throw_error(::GetLastError(), "the process token");
    }
    const win::UniqueHandle owned(process_token);
    DWORD size = 0;
    ::GetTokenInformation(process_token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(process_token, TokenUser, buffer.data(), size, &size)) {
        win::throw_error(::GetLastError(), "the process token");
    }
    LPWSTR sid_text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid_text)) {
        win::throw_error(::GetLastError(), "the user's SID");
    }
    std::wstring descriptor = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
    ::LocalFree(sid_text);
    return descriptor;
}

}  // namespace

void write_token_file(const std::filesystem::path& path, const std::string& token) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) throw_os_error(error.value(), path_to_utf8(path.parent_path()));

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(user_only_descriptor().c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
        win::throw_error(::GetLastError(), path_to_utf8(path));
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const std::wstring temporary = path.wstring() + L".new-" + std::to_wstring(::GetCurrentProcessId());
    ::DeleteFileW(temporary.c_str());  // left by an earlier process of the same number
    win::UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    const DWORD create_error = ::GetLastError();
    ::LocalFree(descriptor);
    if (!file) win::throw_error(create_error, path_to_utf8(std::filesystem::path(temporary)));

    const std::string text = token + "\n";
    DWORD written = 0;
    const bool wrote = ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                       written == text.size();
    const DWORD write_error = ::GetLastError();
    file.reset();
    if (!wrote || !::MoveFileExW(temporary.c_str(), path.wstring().c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD code = wrote ? ::GetLastError() : write_error;
        ::DeleteFileW(temporary.c_str());
        win::throw_error(code, path_to_utf8(path));
    }
}

}  // namespace ravlen
