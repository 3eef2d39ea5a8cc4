// Scan job refusals on Linux. A disk the user may not read has already been asked of the disk
// manager (udisks2, platform/device_open.h); when that could not help, the raw read runs in the
// engine's helper mode started through pkexec, which asks through the desktop's authorisation
// agent (the package ships a polkit action for the engine program). Without pkexec the message
// says how to start the engine with root's rights.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "core/log.h"
#include "server/jobs/elevated_scan.h"
#include "server/jobs/scan_job.h"
#include "server/jobs/scan_platform.h"

namespace ravlen {
namespace {

// Whether pkexec is an executable program in one of the PATH's folders.
bool pkexec_available() {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        const std::string folder(folders.substr(0, colon));
        folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
        if (!folder.empty() && ::access((folder + "/pkexec").c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace

std::string listing_refused_message() { return detail::plain_listing_refused_message(); }

void raw_pass_refused(const std::string& raw_path) {
    if (pkexec_available()) {
        run_elevated_helper_scan(raw_path, Elevation::Pkexec);
        return;
    }
    const std::string message = detail::raw_pass_refused_message(raw_path);
    log_line("[!] " + message);
    send_scan_error(message);
}

bool device_refused(const std::string& device) {
    // An image file the user may not read is theirs to fix; only a disk gets the helper.
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || !pkexec_available()) return false;
    run_elevated_helper_scan(device, Elevation::Pkexec);
    return true;
}

}  // namespace ravlen
