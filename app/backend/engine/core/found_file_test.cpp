/*
 * Builds a record with plain, binary and nested values, strips two keys and checks that the others
 * keep their order.
 */
#include "core/found_file.h"

#include <gtest/gtest.h>

namespace ravlen {
namespace {

TEST(FoundFile, WithoutKeysKeepsOrderAndDropsNamedKeys) {
    FoundFile rec = FoundFile::object();
    rec["filename"] = "a.jpg";
    rec["size"] = 3;
    rec["data_bytes"] = byte_string(to_bytes("abc"));
    rec["data_runs"] = Json::array({Json::array({2, nullptr})});
    rec["recovery_method"] = "x";

    FoundFile slim = without_keys(rec, {"data_bytes", "data_runs"});
    std::vector<std::string> keys;
    for (auto it = slim.begin(); it != slim.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"filename", "size", "recovery_method"}));
    // The source record still holds its three bytes, so stripping worked on a copy.
    EXPECT_EQ(bytes_of(rec).size(), 3u);
    EXPECT_TRUE(bytes_of(slim).empty());
}

}  // namespace
}  // namespace ravlen
