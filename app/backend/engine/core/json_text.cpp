#include "core/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/text.h"

namespace ravlen {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_unit(std::string& out, unsigned unit) {
    const char esc[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF],
                         HEX[unit & 0xF]};
    out.append(esc, 6);
}

// Bytes that go out as they are: printable ASCII except the quote and the backslash.
constexpr std::array<bool, 256> PLAIN = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// Whether every byte of `s` is plain; eight bytes at a time, since most strings are. A word with
// a byte that only looks suspicious (past a 0xFF byte) is merely a false "no": the caller then
// escapes byte by byte.
bool all_plain(std::string_view s) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    const auto has_zero_byte = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t x = 0;
        std::memcpy(&x, s.data() + i, 8);
        const std::uint64_t control = (x - ONES * 0x20) & ~x & HIGHS;  // a byte below 0x20
        const std::uint64_t high = (x | (x + ONES)) & HIGHS;             // a byte of 0x7F or more
        if (control | high | has_zero_byte(x ^ (ONES * '"')) | has_zero_byte(x ^ (ONES * '\\'))) return false;
    }
    for (; i < s.size(); ++i) {
        if (!PLAIN[static_cast<unsigned char>(s[i])]) return false;
    }
    return true;
}

// `s` in quotes, then `tail` (a separator), as one write. Most strings need no escape; writing
// them in one piece instead of quote, run and quote matters where records go out by the
// thousand.
void append_string(std::string& out, std::string_view s, std::string_view tail = {}) {
    if (all_plain(s)) {
        const std::size_t at = out.size();
        out.resize(at + s.size() + 2 + tail.size());
        char* p = out.data() + at;
        *p++ = '"';
        std::memcpy(p, s.data(), s.size());
        p += s.size();
        *p++ = '"';
        if (!tail.empty()) std::memcpy(p, tail.data(), tail.size());
        return;
    }
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        // Plain printable ASCII goes out as one run.
        std::size_t run = i;
        while (run < s.size() && PLAIN[static_cast<unsigned char>(s[run])]) ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            default: break;
        }
        char32_t cp = 0;
        const std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {
            append_unit(out, 0xDC00u | c);  // undecodable byte, surrogate-escaped
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            append_unit(out, 0xD800u | unsigned(v >> 10));
            append_unit(out, 0xDC00u | unsigned(v & 0x3FF));
        } else {
            append_unit(out, unsigned(cp));
        }
        i += len;
    }
    out.push_back('"');
    out.append(tail);
}

template <typename Int>
void append_integer(std::string& out, Int v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// ---- reading back ------------------------------------------------------------------------

// Lone \udcXX escapes cannot pass nlohmann's parser, so they are first rewritten as the private
// code point U+E000 followed by two hex digits, and every U+E000 that the text held itself as
// U+E000 followed by "--"; after parsing, each U+E000 in a string is turned back. The marker only
// exists between these two steps.
constexpr std::string_view MARK_UTF8 = "\xEE\x80\x80";
constexpr std::string_view MARK_ESC = "\\ue000";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a \uXXXX escape whose backslash is at text[i], or -1.
long escape_unit(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        const int h = hex_value(text[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

struct Rewrite {
    std::string text;
    bool has_marks = false;
};

// Returns false when the text holds no lone surrogate escape (it can be parsed as it is).
bool rewrite_lone_surrogates(std::string_view text, Rewrite& out) {
    bool in_string = false;
    bool changed = false;
    std::string& r = out.text;
    r.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (!in_string) {
            if (c == '"') in_string = true;
            r.push_back(c);
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = false;
            r.push_back(c);
            ++i;
            continue;
        }
        if (text.compare(i, MARK_UTF8.size(), MARK_UTF8) == 0) {
            r.append(MARK_ESC).append("--");
            out.has_marks = true;
            i += MARK_UTF8.size();
            continue;
        }
        if (c != '\\') {
            r.push_back(c);
            ++i;
            continue;
        }
        const long unit = escape_unit(text, i);
        if (unit < 0) {  // \n, \", \\ ... or a broken escape that the parser will refuse
            r.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long low = escape_unit(text, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                r.append(text.substr(i, 12));
                i += 12;
            } else {
                r.append("\\ufffd");
                changed = true;
                i += 6;
            }
            continue;
        }
        if (unit >= 0xDC80 && unit <= 0xDCFF) {
            r.append(MARK_ESC).push_back(HEX[(unit >> 4) & 0xF]);
            r.push_back(HEX[unit & 0xF]);
            out.has_marks = changed = true;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            r.append("\\ufffd");
            changed = true;
        } else if (unit == 0xE000) {
            r.append(MARK_ESC).append("--");
            out.has_marks = true;
        } else {
            r.append(text.substr(i, 6));
        }
        i += 6;
    }
    return changed;
}

std::string unmark(const std::string& s) {
    if (s.find(MARK_UTF8) == std::string::npos) return s;
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, MARK_UTF8.size(), MARK_UTF8) == 0 && i + 5 <= s.size()) {
            const char a = s[i + 3], b = s[i + 4];
            if (a == '-' && b == '-') {
                out.append(MARK_UTF8);
            } else {
                out.push_back(static_cast<char>(hex_value(a) * 16 + hex_value(b)));
            }
            i += 5;
            continue;
        }
        out.push_back(s[i++]);
    }
    return out;
}

void unmark_tree(Json& j) {
    if (j.is_string()) {
        j = unmark(j.get_ref<const std::string&>());
    } else if (j.is_array()) {
        for (auto& v : j) unmark_tree(v);
    } else if (j.is_object()) {
        Json rebuilt = Json::object();
        for (auto it = j.begin(); it != j.end(); ++it) {
            unmark_tree(it.value());
            rebuilt[unmark(it.key())] = std::move(it.value());
        }
        j = std::move(rebuilt);
    }
}

}  // namespace

std::string number_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-1.2345e+05"
    const std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    const int ndigits = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point in positional form
    std::string out = sign;
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (point >= ndigits) {
            out += digits + std::string(static_cast<std::size_t>(point - ndigits), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    out += digits[0];
    if (ndigits > 1) out += "." + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_buf;
}

void append_json_text(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            append_integer(out, value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            append_integer(out, value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            out += std::isfinite(d) ? number_text(d) : "null";
            return;
        }
        case Json::value_t::string:
            append_string(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::binary:
            throw JsonEncodeError("a byte string cannot be written as JSON");
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_json_text(out, item);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::object:
            append_json_text_without(out, value, {});
            return;
    }
}

namespace {

// One member, `"key": value` after ", " unless it is the first, in a single write: the members
// that records are made of (a plain key with a plain string, an integer, a boolean or null).
// False, with nothing written, for any other member.
bool append_simple_member(std::string& out, std::string_view key, const Json& value, bool first) {
    std::string_view text;  // the value's bytes as written, quotes aside
    bool quoted = false;
    char number[24];
    switch (value.type()) {
        case Json::value_t::string:
            text = value.get_ref<const std::string&>();
            if (!all_plain(text)) return false;
            quoted = true;
            break;
        case Json::value_t::number_integer:
            text = std::string_view(number, static_cast<std::size_t>(
                                                std::to_chars(number, number + sizeof number, value.get<std::int64_t>()).ptr - number));
            break;
        case Json::value_t::number_unsigned:
            text = std::string_view(number, static_cast<std::size_t>(
                                                std::to_chars(number, number + sizeof number, value.get<std::uint64_t>()).ptr - number));
            break;
        case Json::value_t::boolean:
            text = value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::null:
            text = "null";
            break;
        default:
            return false;
    }
    if (!all_plain(key)) return false;
    const std::size_t at = out.size();
    out.resize(at + (first ? 0 : 2) + key.size() + 4 + text.size() + (quoted ? 2 : 0));
    char* p = out.data() + at;
    if (!first) {
        *p++ = ',';
        *p++ = ' ';
    }
    *p++ = '"';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    *p++ = ' ';
    if (quoted) *p++ = '"';
    std::memcpy(p, text.data(), text.size());
    if (quoted) p[text.size()] = '"';
    return true;
}

}  // namespace

void append_json_text_without(std::string& out, const Json& value, std::initializer_list<std::string_view> left_out) {
    if (!value.is_object()) {
        append_json_text(out, value);
        return;
    }
    out.push_back('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (std::find(left_out.begin(), left_out.end(), std::string_view(it.key())) != left_out.end()) continue;
        if (append_simple_member(out, it.key(), it.value(), first)) {
            first = false;
            continue;
        }
        if (!first) out.append(", ", 2);
        first = false;
        append_string(out, it.key(), ": ");
        append_json_text(out, it.value());
    }
    out.push_back('}');
}

std::string json_text(const Json& value) {
    std::string out;
    append_json_text(out, value);
    return out;
}

Json parse_json_text(std::string_view text) {
    Rewrite rw;
    if (!rewrite_lone_surrogates(text, rw)) return Json::parse(text);
    Json j = Json::parse(rw.text);
    if (rw.has_marks) unmark_tree(j);
    return j;
}

std::string drop_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) {
            ++i;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace ravlen
