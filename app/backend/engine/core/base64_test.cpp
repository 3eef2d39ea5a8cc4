/*
 * Checks encoder and decoder on known pairs with every length remainder modulo 3, on a long
 * generated buffer, and on malformed text that must decode to nothing.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace ravlen {
namespace {

TEST(Base64, StandardFormOnly) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base64_encode(to_bytes(bytes)), text);
        EXPECT_EQ(base64_decode(text), to_bytes(bytes)) << text;
    }
    // Long enough for every byte value in every position of a group.
    Bytes all(3 * 65536 * 2 + 7);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);

    // The white-space cases fail on their length of five, while "Zm9-" and "Zm9_" have a valid
    // length and fail in the value table.
    for (const char* bad : {"Zg", "Zg=", "Z===", "====", "Zg==Zg==", "Zm9v\n", " Zm9v", "Zm 9v", "Zm9-", "Zm9_",
                            "Zm9\xC3\xA9"}) {
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace ravlen
