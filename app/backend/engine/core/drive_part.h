#pragma once
// The drive part of a Windows path.

#include <string>
#include <string_view>

namespace ravlen {

// The drive part of a Windows path, read the way Windows reads it on any system: "E:" for
// E:\Photos (the letter's case kept), "\\server\share" for a network path, "\\.\E:" for a
// volume path, "" for a relative path, one rooted on the current drive, or one whose colon
// follows something else than a letter. "/" is taken for "\".
std::string windows_drive_part(std::string_view path);

}  // namespace ravlen
