// Scan job texts on Linux and every system without a branch of its own. Linux offers no raw
// disk behind a folder, so a refused raw pass happens only where a caller names one.

#include "common/log.h"
#include "server/jobs/scan_job.h"
#include "server/jobs/scan_platform.h"

namespace ravlen {

std::string listing_refused_message() {
    return "\xF0\x9F\x94\x92 The OS is blocking access to this drive (permission denied). Try running Ravlen "
           "Recovery Pro with elevated/root privileges.";
}

void raw_pass_refused(const std::string& /*raw_path*/) {
    const std::string message = listing_refused_message();
    log_line("[!] " + message);
    send_scan_error(message);
}

}  // namespace ravlen
