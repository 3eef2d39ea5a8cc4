// Base64 through the system's CryptoAPI on Windows (crypt32). The system decoder is lenient
// (it skips white space and line breaks), so the text is checked for the strict form first, as
// on the other systems.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>

#include "server/jobs/elevated_scan.h"

namespace ravlen::detail {
namespace {

bool strict_base64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    return std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

}  // namespace

std::string base64_encode(ByteView bytes) {
    if (bytes.empty()) return {};
    constexpr DWORD FLAGS = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD size = 0;
    if (!::CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), FLAGS, nullptr, &size)) {
        throw std::runtime_error("Base64 encoding failed");
    }
    std::string out(size, '\0');
    if (!::CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), FLAGS, out.data(), &size)) {
        throw std::runtime_error("Base64 encoding failed");
    }
    out.resize(size);  // without the terminating NUL
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    if (!strict_base64(text)) return std::nullopt;
    if (text.empty()) return Bytes{};
    DWORD size = 0;
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                                nullptr, nullptr)) {
        return std::nullopt;
    }
    Bytes out(size);
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, out.data(), &size,
                                nullptr, nullptr)) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

}  // namespace ravlen::detail
