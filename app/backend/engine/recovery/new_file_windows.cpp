// A new file for recovered content on Windows, created only if nothing of that name exists. The
// C runtime's fopen has no exclusive mode here, so the file is made with _wopen and O_EXCL.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "recovery/recovery.h"

namespace ravlen::detail {

std::FILE* open_new_file(const std::filesystem::path& path) {
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = ::_fdopen(fd, "wb");
    if (file == nullptr) ::_close(fd);
    return file;
}

}  // namespace ravlen::detail
