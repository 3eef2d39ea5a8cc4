/*
 * Copies records without chosen keys, and wraps raw bytes as a JSON value that can be viewed
 * again.
 */
#include "core/found_file.h"

#include <algorithm>

namespace ravlen {

FoundFile without_keys(const FoundFile& record, std::initializer_list<std::string_view> keys) {
    FoundFile out = FoundFile::object();
    for (auto it = record.begin(); it != record.end(); ++it) {
        if (std::find(keys.begin(), keys.end(), std::string_view(it.key())) != keys.end()) continue;
        out[it.key()] = it.value();
    }
    return out;
}

Json byte_string(ByteView bytes) {
    return Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
}

// The view points into the record's own storage, so the record must outlive it; a value that is
// not binary gives an empty view.
ByteView bytes_of(const FoundFile& record, std::string_view key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    if (it == record.end() || !it->is_binary()) return {};
    const auto& bin = it->get_binary();
    return ByteView(bin.data(), bin.size());
}

}  // namespace ravlen
