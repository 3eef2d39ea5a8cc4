#pragma once
// Error kinds shared by every module. Operating-system failures become one of these at the
// platform edge, so callers can tell "access denied" apart from every other I/O failure on
// every operating system.

#include <stdexcept>
#include <string>

namespace ravlen {

// A failure reported by the operating system (open, read, write, stat ...). The text follows
// the common "[Errno N] reason: 'path'" form, which is what the user sees in scan errors.
class OsError : public std::runtime_error {
public:
    OsError(int error_number, const std::string& text);
    int error_number() const noexcept { return error_number_; }

private:
    int error_number_;
};

// Access was denied (EACCES / EPERM, ERROR_ACCESS_DENIED). Scans and drive tests react to it
// with their own explanatory messages.
class PermissionError : public OsError {
public:
    using OsError::OsError;
};

// The user was asked for access (the desktop's authorisation prompt) and did not grant it, or
// the system's policy denies it. A permission error like any other for callers that only care
// whether they may read; scans tell it apart to say so plainly instead of giving advice.
class AccessRefusedError : public PermissionError {
public:
    using PermissionError::PermissionError;
};

// The path does not exist.
class NotFoundError : public OsError {
public:
    using OsError::OsError;
};

// A transfer or flush passed its time limit (a drive that stopped answering). Callers that treat
// I/O errors as a fault at one place treat it the same way.
class TimeoutError : public OsError {
public:
    using OsError::OsError;
};

// Builds the right error kind for a POSIX errno value and a path:
// "[Errno 13] Permission denied: '/dev/sdb'".
[[noreturn]] void throw_os_error(int error_number, const std::string& path);
// Same text without throwing.
std::string os_error_text(int error_number, const std::string& path);

}  // namespace ravlen
