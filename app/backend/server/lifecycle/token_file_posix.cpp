// The token file on Linux and macOS: a new file of mode 0600 (O_EXCL, O_NOFOLLOW) renamed over
// the old one, so no other account ever sees the token and a link planted at either name is
// never followed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/errors.h"
#include "platform/unique_fd.h"
#include "platform/utf8_path.h"
#include "server/lifecycle/access_token.h"

namespace ravlen {

void write_token_file(const std::filesystem::path& path, const std::string& token) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) throw_os_error(error.value(), path_to_utf8(path.parent_path()));
    const std::string final_name = path_to_utf8(path);
    const std::string temporary = final_name + ".new-" + std::to_string(::getpid());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) {
        // Left by an earlier process of the same number that ended between creating and renaming.
        ::unlink(temporary.c_str());
        fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!fd) throw_os_error(errno, temporary);
    const auto fail = [&](int error_number) {
        ::unlink(temporary.c_str());
        throw_os_error(error_number, temporary);
    };
    // The umask may only take bits away from 0600; this makes the mode exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) fail(errno);
    const std::string text = token + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd.release()) != 0) fail(errno);
    if (::rename(temporary.c_str(), final_name.c_str()) != 0) fail(errno);
}

}  // namespace ravlen
