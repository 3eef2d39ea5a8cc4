// Scan job texts on Linux and every system without a branch of its own. When the deep scan may
// not read the device behind a folder, the job says so, with the command that allows it, and
// keeps what the folder walk found.

#include "core/log.h"
#include "server/jobs/elevated_scan.h"
#include "server/jobs/scan_job.h"
#include "server/jobs/scan_platform.h"

namespace ravlen {

std::string listing_refused_message() {
    return "\xF0\x9F\x94\x92 The OS is blocking access to this drive (permission denied). Try running Ravlen "
           "Recovery Pro with elevated/root privileges.";
}

void raw_pass_refused(const std::string& raw_path) {
    const std::string message =
        "\xF0\x9F\x94\x92 The deep scan may not read " + raw_path +
        ", the device behind this folder (permission denied), so it listed the folder's files but could not "
        "search the device for deleted ones.\n\nTo search it too: quit Ravlen Recovery Pro, then start its engine "
        "with root privileges from Terminal:\n\xF0\x9F\x91\x89  sudo \"" +
        engine_program_path() + "\"";
    log_line("[!] " + message);
    send_scan_error(message);
}

}  // namespace ravlen
