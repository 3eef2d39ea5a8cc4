#pragma once
// What a scan job says and does differently per system (scan_platform_<system>.cpp): the text
// shown when the target folder may not be listed, and what happens when a raw read is refused
// (a message, or a helper with administrator rights: macOS's administrator prompt for the deep
// follow-up, pkexec on Linux).

#include <string>

namespace ravlen {

// The "error" text when listing the scan target is refused.
std::string listing_refused_message();

// The deep follow-up's raw disk `raw_path` was refused (and the disk manager, where there is
// one, could not help). Runs on the job's thread and returns when whatever it started has ended.
void raw_pass_refused(const std::string& raw_path);

// Reading the image or device node `device` that the scan targets was refused (and the disk
// manager could not help). Returns true when a helper with administrator rights scanned it
// (Linux, through pkexec), false when a message told the user what to do.
bool device_refused(const std::string& device);

}  // namespace ravlen
