#pragma once
// The parts of the Windows window that can be checked without opening one.

#include <string>

namespace ravlen {

// msedge.exe as its installer registered it (App Paths), else in the usual install folders;
// empty when Edge is not installed.
std::wstring find_edge();

// The command line that opens `page_url` in a chromeless Edge app window of the given size,
// with the browser profile in `profile`.
std::wstring edge_command_line(const std::wstring& edge, const std::string& page_url, int width, int height,
                               const std::wstring& profile);

// The program's own browser profile: <Local AppData>\Ravlen Recovery\Window Profile.
std::wstring window_profile_folder();

}  // namespace ravlen
