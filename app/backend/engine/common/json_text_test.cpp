/*
 * Compares json_text() with exact strings, for separators, member order, escapes and bad UTF-8.
 */
#include <gtest/gtest.h>

#include "common/json_text.h"

namespace ravlen {
namespace {

TEST(JsonText, SeparatorsOrderAndAsciiEscapes) {
    Json value = Json::object();
    // z is added before a to show that members keep the order they were put in.
    value["z"] = Json::array({1, "two", nullptr, true, 2.5});
    value["a"] = Json::object({{"k", Json::array()}, {"e", Json::object()}});
    value["text"] = "é \"q\" \\ \n 🔌";
    EXPECT_EQ(json_text(value),
              "{\"z\": [1, \"two\", null, true, 2.5], \"a\": {\"k\": [], \"e\": {}}, "
              "\"text\": \"\\u00e9 \\\"q\\\" \\\\ \\n \\ud83d\\udd0c\"}");
}

TEST(JsonText, InvalidUtf8IsReplacedNotThrown) {
    // Split so that b does not join the hex escape.
    EXPECT_EQ(json_text(Json(std::string("a\xFF" "b"))), "\"a\\ufffdb\"");
}

}  // namespace
}  // namespace ravlen
