/*
 * Turns bytes into padded Base64 text three at a time, and text back into bytes four characters at
 * a time. Both directions rest on one alphabet: the encoder indexes it directly, and the decoder
 * looks characters up in a reverse table built from it at compile time, so the two cannot drift
 * apart.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace ravlen {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t NOT_BASE64 = 0xFF;

// The 6-bit value of each character; NOT_BASE64 for characters outside the alphabet.
constexpr std::array<std::uint8_t, 256> VALUES = [] {
    std::array<std::uint8_t, 256> values{};
    // Filled before the loop because 0 is a real value, that of 'A', and cannot mark a foreign
    // character.
    values.fill(NOT_BASE64);
    for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(ALPHABET[i])] = i;
    return values;
}();

}  // namespace

std::string base64_encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += ALPHABET[group >> 18];
        out += ALPHABET[(group >> 12) & 0x3F];
        out += ALPHABET[(group >> 6) & 0x3F];
        out += ALPHABET[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing low bytes count as zero: "f" (0x66) gives 0x660000, whose top two 6-bit values
        // are 25 and 32, so "Zg" and then "==".
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        out += ALPHABET[group >> 18];
        out += ALPHABET[(group >> 12) & 0x3F];
        out += rest == 2 ? ALPHABET[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Stops at two, so in "Z===" one "=" stays among the characters to decode and is refused by
    // the table.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t chars = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Padding contributes zero bits, which keeps the group 24 bits wide and the shifts
            // below valid for a short last group.
            std::uint8_t value = 0;
            if (k < chars) {
                value = VALUES[static_cast<unsigned char>(text[i + k])];
                if (value == NOT_BASE64) return std::nullopt;
            }
            group = (group << 6) | value;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (chars > 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (chars > 3) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

}  // namespace ravlen
