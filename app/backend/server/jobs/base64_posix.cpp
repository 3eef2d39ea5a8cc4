// Base64 through OpenSSL's libcrypto (Linux and macOS).
#include <openssl/evp.h>

#include <algorithm>

#include "server/jobs/elevated_scan.h"

namespace ravlen::detail {
namespace {

// EVP_EncodeBlock and EVP_DecodeBlock take int lengths; these pieces keep the groups of 3 bytes
// and 4 characters whole.
constexpr std::size_t ENCODE_PIECE = 3 * 65536;
constexpr std::size_t DECODE_PIECE = 4 * 65536;

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64_encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4 + 1);
    for (std::size_t pos = 0; pos < bytes.size(); pos += ENCODE_PIECE) {
        const std::size_t n = std::min(ENCODE_PIECE, bytes.size() - pos);
        const std::size_t start = out.size();
        out.resize(start + (n + 2) / 3 * 4 + 1);  // EVP_EncodeBlock ends with a NUL
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start), bytes.data() + pos,
                                            static_cast<int>(n));
        out.resize(start + static_cast<std::size_t>(written));
    }
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i + padding < text.size(); ++i) {
        if (!is_base64_char(text[i])) return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t pos = 0; pos < text.size(); pos += DECODE_PIECE) {
        const std::size_t n = std::min(DECODE_PIECE, text.size() - pos);
        const std::size_t start = out.size();
        out.resize(start + n / 4 * 3);
        // Padding characters decode as zero bytes, which are cut off below.
        const int got = EVP_DecodeBlock(out.data() + start, reinterpret_cast<const unsigned char*>(text.data() + pos),
                                        static_cast<int>(n));
        if (got < 0) return std::nullopt;
        out.resize(start + static_cast<std::size_t>(got));
    }
    out.resize(out.size() - padding);
    return out;
}

}  // namespace ravlen::detail
