#pragma once
// The one JSON text layout of this program: every HTTP answer, every event-stream line and every
// NDJSON line is written by `json_text`, and every JSON text that may name files (request bodies,
// saved sessions, helper output) is read back by `parse_json_text`.
//
// Layout: ", " between items and ": " after keys, no line breaks, members in the order built,
// pure ASCII (non-ASCII as lower-case \uXXXX, outside the BMP as a surrogate pair), integers as
// they are, other numbers in the shortest form that reads back to the same double, laid out the
// usual "repr" way (100.0, 1e+16, 1000000000000000.0, 1e-05).
//
// File names on Linux can hold any bytes. A string that is not valid UTF-8 is still written: each
// byte that does not decode becomes the lone surrogate escape \udc80..\udcff (the surrogate-escape
// convention), so the text stays ASCII and the exact bytes come back through `parse_json_text`.

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/found_file.h"

namespace ravlen {

// A value that JSON cannot carry (a byte string such as `data_bytes`).
class JsonEncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws JsonEncodeError for binary values. NaN and infinities are written as null, since no
// JSON reader accepts anything else for them.
std::string json_text(const Json& value);
void append_json_text(std::string& out, const Json& value);
// The text of an object without the members named in `left_out`, written straight from the
// object (no copy of it is made); any other value as append_json_text writes it.
void append_json_text_without(std::string& out, const Json& value, std::initializer_list<std::string_view> left_out);

// A double the way the layout writes it ("3.0", "0.1", "1e+16", "-0.0").
std::string number_text(double value);

// Parses JSON text; lone \udc80..\udcff escapes inside strings become the raw bytes they stand for
// (the inverse of json_text), other lone surrogate escapes become U+FFFD. Throws
// nlohmann::json::parse_error for text that is not JSON.
Json parse_json_text(std::string_view text);

// `text` with every byte sequence that is not valid UTF-8 removed.
std::string drop_invalid_utf8(std::string_view text);

}  // namespace ravlen
