#pragma once
// What the page needs to show one found file: its preview kind, a hex dump of its first bytes,
// and the media type under which its bytes are streamed to an audio, image or video element.

#include <string>
#include <string_view>

#include "core/bytes.h"

namespace ravlen {

// How many bytes of a file a preview reads and how many the hex dump shows.
inline constexpr std::size_t PREVIEW_READ_BYTES = 4096;
inline constexpr std::size_t HEX_DUMP_BYTES = 256;

// "audio", "image", "document" or "text", by the ending of the lower-cased name.
std::string preview_type(std::string_view filename);

// Lines of 16 bytes over the first 256 bytes: offset as 8 upper-case hex digits, ": ", the bytes
// as hex pairs padded to 48 characters, two spaces, the bytes as characters (32..126 as
// themselves, "." otherwise). Lines are joined by line feeds; the last has none.
std::string hex_dump(ByteView bytes);

// The dump shown when there are no bytes to show.
const std::string& hex_dump_placeholder();

// The media type for a file name by its extension, "application/octet-stream" when unknown.
std::string media_type(std::string_view filename);

}  // namespace ravlen
