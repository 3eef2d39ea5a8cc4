#pragma once
// What a scan job says and does differently per system (scan_platform_<system>.cpp): the text
// shown when the target folder may not be listed, and what happens when the deep follow-up may
// not read the raw disk behind a folder (a message, or on macOS the elevated raw pass).

#include <string>

namespace ravlen {

// The "error" text when listing the scan target is refused.
std::string listing_refused_message();

// The deep follow-up's raw disk `raw_path` was refused. Runs on the job's thread and returns
// when whatever it started has ended.
void raw_pass_refused(const std::string& raw_path);

}  // namespace ravlen
