/*
 * Walks a JSON value recursively and appends its text to one string, so nesting depth is also call
 * depth. Objects and arrays are written by hand for the blanks after commas and colons, which
 * dump() leaves out when it does not indent.
 */
#include "common/json_text.h"

namespace ravlen {
namespace {

void append(std::string& out, const Json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            // Wrapped as a value so that the key gets the same escaping as other strings.
            append(out, Json(it.key()));
            out += ": ";
            append(out, it.value());
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            append(out, item);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
    }
}

}  // namespace

std::string json_text(const Json& value) {
    std::string out;
    append(out, value);
    return out;
}

}  // namespace ravlen
