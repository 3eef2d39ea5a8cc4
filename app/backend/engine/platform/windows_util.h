#pragma once
// Shared by the Windows platform files (and only compiled there): UTF-8 <-> UTF-16 text, the
// system's error texts, the program's own error kinds for Windows error codes, and handles
// owned by one scope.
//
// Every text inside the program is UTF-8; the system's "W" functions take UTF-16. Paths are
// converted here rather than through std::filesystem::path(std::string), which on this runtime
// reads a narrow string as Latin-1 and so garbles every non-ASCII name.

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace ravlen::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "[WinError 5] Access is denied.": the code and the system's message for it.
std::string error_text(DWORD code);

// Throws the error kind that matches the code (ERROR_ACCESS_DENIED: PermissionError; file or
// path not found: NotFoundError; anything else: OsError) with the text
// "[WinError 2] The system cannot find the file specified: 'E:\x.img'".
[[noreturn]] void throw_error(DWORD code, const std::string& path);

// A kernel handle closed when its owner goes. Both INVALID_HANDLE_VALUE and null mean "none".
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return valid(handle_); }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (valid(handle_)) ::CloseHandle(handle_);
        handle_ = handle;
    }

    static bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace ravlen::win
