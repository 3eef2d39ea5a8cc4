/*
 * Checks the JSON text layout by writing values with json_text and number_text and comparing the
 * result character for character, then reading text back with parse_json_text. The writing tests
 * cover numbers, separators, member order, string escapes, refused byte strings and objects
 * written without some members. The parsing test sends names with undecodable bytes through both
 * directions, so writer and reader must agree on the escape for a raw byte. Expected texts are
 * spelled out in full, so a change of one space or one escape fails here.
 */
#include "core/json_text.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

namespace ravlen {
namespace {

// The cases sit on both sides of each switch to exponent form: 1e15 is written out while 1e16 is
// not, and 0.0001 is written out while 1e-05 is not. The literal 9007199254740993.0 has no double
// of its own and rounds to the even neighbour ending in 2, so that is the text expected.
TEST(JsonText, NumbersUseTheShortestRoundTripReprLayout) {
    struct Case { double in; const char* out; };
    const Case cases[] = {
        {100.0, "100.0"},       {1e16, "1e+16"},       {1e15, "1000000000000000.0"},
        {1e-05, "1e-05"},       {0.0001, "0.0001"},    {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},               {-2.5, "-2.5"},
        {0.0, "0.0"},           {-0.0, "-0.0"},        {1.5e300, "1.5e+300"},
        {123456789.125, "123456789.125"},              {1712345678.123456, "1712345678.123456"},
        {5e-324, "5e-324"},     {1.7976931348623157e308, "1.7976931348623157e+308"},
        {9007199254740993.0, "9007199254740992.0"},    {12345678901234567890.0, "1.2345678901234567e+19"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(number_text(c.in), c.out) << c.out;
        // Reading back must give the same double. Because -0.0 == 0.0, this comparison cannot see
        // a lost sign; the text comparison above is what catches it.
        EXPECT_EQ(std::strtod(number_text(c.in).c_str(), nullptr), c.in);
    }
    EXPECT_EQ(json_text(Json::array({std::nan(""), std::numeric_limits<double>::infinity()})), "[null, null]");
}

// "z" is added before "a" and must come out first, so an object type that sorts its keys would
// fail here.
TEST(JsonText, SeparatorsOrderAndAsciiEscapes) {
    Json value = Json::object();
    value["z"] = Json::array({1, "two", nullptr, true, 2.5});
    value["a"] = Json::object({{"k", Json::array()}, {"e", Json::object()}});
    value["text"] = "\xC3\xA9 \"q\" \\ \n \xF0\x9F\x94\x8C";
    EXPECT_EQ(json_text(value),
              "{\"z\": [1, \"two\", null, true, 2.5], \"a\": {\"k\": [], \"e\": {}}, "
              "\"text\": \"\\u00e9 \\\"q\\\" \\\\ \\n \\ud83d\\udd0c\"}");
}

TEST(JsonText, LayoutOrderAndScalars) {
    Json j = Json::object();
    j["status"] = "ok";
    j["b"] = Json::array({1, -2, true, false, nullptr, 2.0});
    j["a"] = Json::object();
    // The largest unsigned 64-bit value fits neither a signed integer nor a double exactly, so it
    // shows that unsigned numbers are written without conversion.
    j["u"] = std::uint64_t{18446744073709551615u};
    j["e"] = Json::array();
    EXPECT_EQ(json_text(j), R"({"status": "ok", "b": [1, -2, true, false, null, 2.0], "a": {}, )"
                            R"("u": 18446744073709551615, "e": []})");
}

TEST(JsonText, StringsAreAsciiWithPythonStyleEscapes) {
    // The input is a std::string, not a char pointer, so that the case with a NUL byte can carry
    // its explicit length of 4.
    struct Case { std::string in; const char* out; };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
        {"caf\xC3\xA9 \xE2\x80\x94", R"("caf\u00e9 \u2014")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
        // Undecodable bytes: stray continuation, truncated sequence, overlong, encoded surrogate.
        {"a\xFF" "b", R"("a\udcffb")"},
        {"\xE2\x82" "A", R"("\udce2\udc82A")"},
        {"\xC0\xAF", R"("\udcc0\udcaf")"},
        {"\xED\xA0\x80", R"("\udced\udca0\udc80")"},
        {"\xF4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_text(Json(c.in)), c.out) << c.out;
}

// Long strings are checked a word at a time: every byte that needs an escape is found wherever
// it sits, and the plain bytes next to the escaped ones in value stay as they are.
TEST(JsonText, EscapesAreFoundAtEveryPositionOfALongString) {
    struct Special { std::string in; std::string out; };
    const Special specials[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
                                {"\x7f", "\\u007f"}, {"\xC3\xA9", "\\u00e9"}, {"\xFF", "\\udcff"}};
    for (const auto& special : specials) {
        // The filler is 16 bytes in all, so the special bytes start at every offset of two 8-byte
        // words and also right after them. The "~" behind them is 0x7E, the last byte that stays
        // plain.
        for (std::size_t at = 0; at <= 16; ++at) {
            const std::string before(at, 'a'), after(16 - at, '~');
            EXPECT_EQ(json_text(Json(before + special.in + after)), "\"" + before + special.out + after + "\"")
                << special.out << " at " << at;
        }
    }
    // These are the plain neighbours of the escaped bytes: space follows the control characters,
    // "!" and "#" surround the quote, "[" and "]" surround the backslash, and "~" precedes 0x7F. A
    // range test that is off by one would escape one of them.
    const std::string edges = " !#[]~ !#[]~ !#[]~ !#[]~";
    EXPECT_EQ(json_text(Json(edges)), "\"" + edges + "\"");
}

// Members of every kind, each after one of another kind, and keys that need escapes.
TEST(JsonText, MembersOfEveryKindInARecord) {
    Json j = Json::object();
    j["null"] = nullptr;
    j["n"] = -42;
    j["list"] = Json::array({1});
    j["yes"] = true;
    j["float"] = 0.5;
    j["no"] = false;
    j["caf\xC3\xA9"] = "\xC3\xA9";
    j["u"] = std::uint64_t{18446744073709551615u};
    j["q\"k"] = "plain";
    j["s"] = "";
    EXPECT_EQ(json_text(j), R"({"null": null, "n": -42, "list": [1], "yes": true, "float": 0.5, "no": false, )"
                            R"("caf\u00e9": "\u00e9", "u": 18446744073709551615, "q\"k": "plain", "s": ""})");
    // A single member is both first and last, so no separator may appear on either side of it.
    EXPECT_EQ(json_text(Json::object({{"only", 7}})), R"({"only": 7})");
}

// The byte string sits inside an object, so the refusal has to come out of the nested value and
// not just from a top-level check.
TEST(JsonText, ByteStringsAreRefused) {
    Json j = Json::object();
    j["data_bytes"] = byte_string(to_bytes("abc"));
    EXPECT_THROW(json_text(j), JsonEncodeError);
}

TEST(JsonText, ObjectWithoutSomeMembers) {
    // The record holds a byte string that json_text refuses, so leaving out "data_bytes" works
    // only if the member is skipped before its value is encoded.
    const Json record{{"filename", "a\xC3\xA9"}, {"data_bytes", byte_string(to_bytes("xyz"))}, {"data_runs", {1, nullptr}}};
    // The text starts non-empty to show that the function appends and keeps what the caller
    // already wrote.
    std::string out = "[";
    append_json_text_without(out, record, {"data_bytes"});
    EXPECT_EQ(out, "[" + json_text(without_keys(record, {"data_bytes"})));
    EXPECT_EQ(out, R"([{"filename": "a\u00e9", "data_runs": [1, null]})");
    out.clear();
    append_json_text_without(out, record, {"data_bytes", "data_runs"});
    EXPECT_EQ(out, R"({"filename": "a\u00e9"})");
    out.clear();
    // An array has no members to leave out, so the name list has no effect on it.
    append_json_text_without(out, Json::array({1}), {"data_bytes"});
    EXPECT_EQ(out, "[1]");
    // Leaving out another member does not help: the byte string is still reached and still
    // refused.
    EXPECT_THROW(append_json_text_without(out, record, {"filename"}), JsonEncodeError);
}

TEST(JsonText, ParseRestoresEscapedBytesLosslessly) {
    const std::string names[] = {
        "photo\xFF\xFE.jpg",
        "\xEE\x80\x80 private use and \xFF",  // the marker code point itself next to a raw byte
        "\xED\xB2\x80",                        // bytes that spell a surrogate in UTF-8
        "\xF0\x9F\x98\x80\x80",                // a valid pair followed by a stray byte
    };
    for (const auto& name : names) {
        Json j = Json::object();
        // The name is used as a key, as an array item and inside a longer string of a nested
        // object, since raw bytes have to be restored in all these places.
        j[name] = Json::array({name, Json::object({{"path", "/x/" + name}})});
        const Json back = parse_json_text(json_text(j));
        EXPECT_EQ(back, j);
        EXPECT_EQ(json_text(back), json_text(j));
    }
    // Text written by others: escaped markers, lone surrogates that stand for no byte, an
    // escaped backslash before "udc80", and a valid pair.
    EXPECT_EQ(parse_json_text(R"(["\ue000", "\ud800x", "\udc10", "\\udc80", "\ud83d\udcff"])"),
              Json::array({"\xEE\x80\x80", "\xEF\xBF\xBDx", "\xEF\xBF\xBD", "\\udc80", "\xF0\x9F\x93\xBF"}));
    // The closing brace is missing, so text that contains a byte escape must still be reported as
    // a parse error.
    EXPECT_THROW(parse_json_text("{\"a\": \"\\udcff\""), Json::parse_error);
    EXPECT_THROW(parse_json_text("not json"), Json::parse_error);
}

TEST(JsonText, DropInvalidUtf8) {
    // 0xFF goes, C3 A9 is a whole character and stays, and E2 82 is cut short by "z", so both its
    // bytes go while "z" is kept.
    EXPECT_EQ(drop_invalid_utf8("a\xFF\xC3\xA9\xE2\x82z"), "a\xC3\xA9z");
}

}  // namespace
}  // namespace ravlen
