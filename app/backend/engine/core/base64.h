#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding), the same on every system.

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace ravlen {

std::string base64_encode(ByteView bytes);
// Accepts only the standard form: a length that is a multiple of 4, the 64 characters of the
// alphabet, and at most two "=" at the very end. Anything else (white space, line breaks, the
// URL-safe alphabet) gives nothing.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace ravlen
