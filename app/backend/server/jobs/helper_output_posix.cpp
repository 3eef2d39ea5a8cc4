// The helper's output file on Linux and macOS: created with O_EXCL by the parent, opened with
// O_NOFOLLOW and checked with fstat by the helper.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.h"
#include "platform/unique_fd.h"
#include "server/jobs/helper_output.h"

namespace ravlen::detail {

void create_helper_output(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_os_error(errno, path);
    ::close(fd);
}

HelperOutputFile::HelperOutputFile(const std::string& path, std::optional<std::uint32_t> owner) : path_(path) {
    // O_NONBLOCK: a FIFO planted at the name fails to open instead of waiting for a reader.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw_os_error(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path);
    std::string wrong;
    if (!S_ISREG(st.st_mode)) {
        wrong = "it is not a regular file";
    } else if (st.st_nlink != 1) {
        wrong = "it has " + std::to_string(st.st_nlink) + " links";
    } else if (owner && st.st_uid != static_cast<uid_t>(*owner)) {
        wrong = "it belongs to user " + std::to_string(st.st_uid) + ", not " + std::to_string(*owner);
    }
    if (!wrong.empty()) throw OsError(EPERM, "Refusing the output file " + path + ": " + wrong);
    handle_ = fd.release();
}

HelperOutputFile::~HelperOutputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void HelperOutputFile::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle_), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, path_);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<std::uint32_t> current_user_id() { return static_cast<std::uint32_t>(::getuid()); }

}  // namespace ravlen::detail
