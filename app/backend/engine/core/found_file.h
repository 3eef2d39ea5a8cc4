#pragma once
// The found-file record: an ordered, string-keyed map so that the key order in which a source
// builds a record is the order the page receives. `data_bytes` is held as a JSON byte string
// (never written into JSON answers), `data_runs` as a list of [count, start-cluster-or-null].

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bytes.h"

namespace ravlen {

using FoundFile = nlohmann::ordered_json;
using Json = nlohmann::ordered_json;

// The record without the named keys (for events and answers); the record itself is unchanged.
FoundFile without_keys(const FoundFile& record, std::initializer_list<std::string_view> keys);

// `data_bytes` as a JSON byte string, and back. A record without the key gives an empty view.
Json byte_string(ByteView bytes);
ByteView bytes_of(const FoundFile& record, std::string_view key = "data_bytes");

}  // namespace ravlen
