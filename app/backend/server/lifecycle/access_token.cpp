/*
 * Chooses the access token and hands it out. engine_token makes this process's own token once;
 * serving_token returns that one after mark_serving, and before that prefers the one in the token
 * file. ready_page_link tries serving_token's choice on the port and builds the page link only
 * when the answer is 200. Tokens from the environment and from the file must both pass
 * usable_token.
 */
#include "server/lifecycle/access_token.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>

#include "core/log.h"
#include "platform/user_paths.h"
#include "drive_tester/crypto.h"
#include "server/http/http_server.h"

namespace ravlen {
namespace {

constexpr std::size_t MAX_TOKEN_LENGTH = 256;

std::atomic<bool> serving{false};

// Each byte gives two digits, high half first: 0xA7 becomes "a7", so 16 bytes make 32 characters.
std::string random_token() {
    std::array<std::uint8_t, 16> bytes{};
    drive_detail::random_bytes(bytes.data(), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

namespace detail {

bool usable_token(std::string_view token) {
    if (token.empty() || token.size() > MAX_TOKEN_LENGTH) return false;
    for (const char c : token) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~';
        if (!ok) return false;
    }
    return true;
}

std::string choose_token(const char* variable_value) {
    // An empty value counts as unset and gets a random token without the log line.
    if (variable_value != nullptr && *variable_value != '\0') {
        if (usable_token(variable_value)) return variable_value;
        log_line(std::string("[!] ") + TOKEN_VARIABLE +
                 " is ignored: it may hold only letters, digits, \"-\", \".\", \"_\" and \"~\" (at most 256); "
                 "a random token is used instead.");
    }
    return random_token();
}

}  // namespace detail

const std::string& engine_token() {
    static const std::string token = detail::choose_token(std::getenv(TOKEN_VARIABLE));
    return token;
}

std::filesystem::path token_file_path() { return state_directory() / "engine_token"; }

std::optional<std::string> read_token_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Two bytes beyond the limit leave room for a 256-character token and its "\r\n"; a longer run
    // of token characters still exceeds 256 and is refused below.
    std::string text(MAX_TOKEN_LENGTH + 2, '\0');
    // A file shorter than the buffer ends in a failed read, which is expected here; gcount tells
    // how much arrived.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!detail::usable_token(text)) return std::nullopt;
    return text;
}

void mark_serving() { serving = true; }

std::string serving_token() {
    if (!serving) {
        if (auto stored = read_token_file(token_file_path())) return *stored;
    }
    return engine_token();
}

std::string page_link(std::uint16_t port, const std::string& token) {
    // Nothing is escaped, so `token` must already be one that usable_token accepts.
    return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
}

std::optional<std::string> ready_page_link(std::uint16_t port, double timeout_seconds) {
    const std::string token = serving_token();
    const auto answer = http::client_request("127.0.0.1", port, "GET", "/api/admin-status",
                                             {{"Authorization", "Bearer " + token}}, "", timeout_seconds);
    if (!answer || answer->status != 200) return std::nullopt;
    return page_link(port, token);
}

}  // namespace ravlen
