// Linux and macOS: paths have no drive part; write access is what access(2) says.
#include <unistd.h>

#include "server/jobs/drivetest_job.h"

namespace ravlen {

std::string drive_part(const std::string&) { return ""; }

bool may_write(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

}  // namespace ravlen
