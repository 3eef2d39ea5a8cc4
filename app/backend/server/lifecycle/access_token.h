#pragma once
// The engine's access token. Every API request must carry it (a bearer header, or the cookie that
// the page's link sets), so that neither another local account nor a web site the user visits can
// drive the engine. It is kept in a file that only the user can read, from which scripts, a
// second instance that attaches and an elevated copy that takes over learn it.
// Platform files: token_file_{posix,windows}.cpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravlen {

// The environment variable that fixes the token (scripts, tests, benchmarks).
constexpr const char* TOKEN_VARIABLE = "RAVLEN_TOKEN";

// This process's token, made on first use and the same afterwards: the value of RAVLEN_TOKEN
// when it is set to a usable token, else 32 hex digits of 128 random bits.
const std::string& engine_token();

// "~/.ravlen_ipc/engine_token".
std::filesystem::path token_file_path();

// Writes `token` and a line feed to `path`, readable and writable by the current user alone
// (mode 0600; on Windows an access list naming that user only). The text goes to a new file
// under a temporary name, created without following a link, which then replaces `path`; the
// folder is created when missing. Throws OsError.
void write_token_file(const std::filesystem::path& path, const std::string& token);

// The token kept in `path`, or nothing when the file is missing, unreadable or holds no token.
std::optional<std::string> read_token_file(const std::filesystem::path& path);

// Once this process serves the engine's port, its own token is the one to use; before (or when
// another instance serves the port) it is the one in the token file, if there is one.
void mark_serving();
std::string serving_token();

// "http://127.0.0.1:<port>/?token=<token>": the page's address that sets the token's cookie.
std::string page_link(std::uint16_t port, const std::string& token);

// The page's link once the engine on `port` answers a request carrying serving_token(), else
// nothing (no engine yet, or one that takes another token).
std::optional<std::string> ready_page_link(std::uint16_t port, double timeout_seconds);

namespace detail {

// True for 1 to 256 characters that can stand in a URL query, a cookie and a header as they
// are: letters, digits, "-", ".", "_" and "~".
bool usable_token(std::string_view token);
// The token for a RAVLEN_TOKEN value (null when unset): that value when usable, else a random
// one (an unusable value is reported on standard output).
std::string choose_token(const char* variable_value);

}  // namespace detail
}  // namespace ravlen
