// Windows never runs the macOS disk tools whose property lists this reads (their queries find
// no such program and give their empty results), and the Windows build has no XML reader for
// them: every text reads as a list without string values.
#include "device_scanner/disk_tools.h"

namespace ravlen {

PlistStrings parse_plist_strings(std::string_view) { return {}; }

}  // namespace ravlen
