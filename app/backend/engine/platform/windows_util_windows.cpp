/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into messages and typed
 * exceptions. throw_error() builds on error_text(), which passes the system's wide message through
 * narrow().
 */
#include "platform/windows_util.h"

#include <cwctype>

#include "core/errors.h"

namespace ravlen::win {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The first call only measures and the second fills. Lengths are passed explicitly, so the
    // view needs no terminator and none is counted: the two bytes C3 A9 give n = 1. A result of 0
    // means failure and yields an empty string.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                              nullptr);
    }
    return out;
}

std::string error_text(DWORD code) {
    wchar_t* message = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in `message`, hence the
    // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
    // arguments are supplied for them.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text;
    if (n > 0 && message != nullptr) text.assign(message, n);
    if (message != nullptr) ::LocalFree(message);
    while (!text.empty() && std::iswspace(text.back())) text.pop_back();
    if (text.empty()) text = L"Unknown error";
    return "[WinError " + std::to_string(code) + "] " + narrow(text);
}

void throw_error(DWORD code, const std::string& path) {
    std::string text = error_text(code);
    if (!path.empty()) text += ": '" + path + "'";
    const int number = static_cast<int>(code);
    switch (code) {
        case ERROR_ACCESS_DENIED:
            throw PermissionError(number, text);
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            throw NotFoundError(number, text);
        default:
            throw OsError(number, text);
    }
}

}  // namespace ravlen::win
