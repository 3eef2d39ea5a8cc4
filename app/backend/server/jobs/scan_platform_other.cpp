// Scan job texts on every system without a branch of its own. When the deep scan may not read
// the device behind a folder, the job says so, with the command that allows it, and keeps what
// the folder walk found.

#include "core/log.h"
#include "server/jobs/scan_job.h"
#include "server/jobs/scan_platform.h"

namespace ravlen {

std::string listing_refused_message() { return detail::plain_listing_refused_message(); }

void raw_pass_refused(const std::string& raw_path) {
    const std::string message = detail::raw_pass_refused_message(raw_path);
    log_line("[!] " + message);
    send_scan_error(message);
}

bool device_refused(const std::string&) { return false; }

}  // namespace ravlen
