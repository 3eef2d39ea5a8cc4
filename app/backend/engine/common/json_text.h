#pragma once
// The one JSON text form the program writes (answers, events, files): ", " and ": " between
// members and items, no line breaks, and every character outside ASCII written as a \u escape
// (surrogate pairs beyond the basic plane), so the text is pure ASCII.

#include <string>

#include "common/found_file.h"

namespace ravlen {

// Never throws: text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string json_text(const Json& value);

}  // namespace ravlen
