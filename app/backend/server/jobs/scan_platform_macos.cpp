// Scan job texts on macOS: the Full Disk Access hint names the engine's own program, and a raw
// disk that needs administrator rights is read by the elevated raw pass.

#include "server/jobs/elevated_scan.h"
#include "server/jobs/scan_platform.h"

namespace ravlen {

std::string listing_refused_message() {
    return "\xF0\x9F\x94\x92 macOS is blocking access to this drive.\n\nFix: open System Settings \xE2\x86\x92 Privacy "
           "& Security \xE2\x86\x92 Full Disk Access, click \"+\", then press Cmd+Shift+G and paste this exact "
           "path:\n\n" +
           engine_program_path() +
           "\n\nThen quit and reopen Ravlen Recovery Pro so the engine restarts with the new permission.";
}

void raw_pass_refused(const std::string& raw_path) { _run_elevated_raw_scan(raw_path); }

// An image or device node named directly keeps the hint to start the engine as administrator.
bool device_refused(const std::string&) { return false; }

}  // namespace ravlen
