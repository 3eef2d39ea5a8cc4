// Windows: paths name their drive with a letter and a colon ("E:\\folder"); write access is what
// _waccess says for the wide form of the path.
#include <io.h>

#include <filesystem>

#include "server/jobs/drivetest_job.h"

namespace ravlen {

std::string drive_part(const std::string& path) { return detail::windows_drive_letter(path); }

bool may_write(const std::string& folder) {
    const std::wstring wide = std::filesystem::u8path(folder).wstring();
    return ::_waccess(wide.c_str(), 2) == 0;
}

}  // namespace ravlen
