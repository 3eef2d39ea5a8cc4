// Scan job texts on Windows: listings and raw volumes refused to a process without administrator
// rights both ask the user to start the program as administrator.

#include "core/log.h"
#include "server/jobs/scan_job.h"
#include "server/jobs/scan_platform.h"

namespace ravlen {

std::string listing_refused_message() {
    return "\xF0\x9F\x94\x92 Windows is blocking access to this drive.\n\nFix: close Ravlen Recovery Pro, then "
           "right-click its icon and choose \"Run as administrator\". Some drives (especially other users' folders "
           "or system-protected locations) only allow raw access to an elevated process.";
}

void raw_pass_refused(const std::string& /*raw_path*/) {
    const std::string message =
        "\xF0\x9F\x94\x92 Access Denied: recovering already-deleted files on this drive needs administrator "
        "privileges.\n\nClose Ravlen Recovery Pro, right-click its icon and choose \"Run as administrator\", then start "
        "the Deep Scan again.";
    log_line("[!] " + message);
    send_scan_error(message);
}

bool device_refused(const std::string&) { return false; }

}  // namespace ravlen
