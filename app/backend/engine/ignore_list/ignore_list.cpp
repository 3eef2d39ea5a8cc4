/*
 * Turns loosely shaped JSON into scan exclusion rules, keeps them in a file and tests walked files
 * against them. Loading and saving both pass through the same cleaning step, so a hand-edited file
 * and a caller's object end up in one form. Reading falls back to empty rules on trouble, while
 * saving throws. Matching works on the rules it is given and touches neither the disk nor the
 * lock.
 */
#include "ignore_list/ignore_list.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/errors.h"
#include "core/json_text.h"
#include "core/text.h"
#include "platform/user_paths.h"
#include "platform/utf8_path.h"

namespace ravlen {
namespace {

constexpr std::size_t MAX_RULES = 200;

// One save at a time within the process: concurrent saves would share the temporary file.
std::mutex SAVE_LOCK;

template <typename Transform>
std::vector<std::string> clean_list(const Json& rules, const char* key, Transform transform) {
    std::vector<std::string> out;
    if (!rules.is_object()) return out;
    const auto it = rules.find(key);
    if (it == rules.end() || !it->is_array()) return out;
    for (const auto& entry : *it) {
        // The limit counts kept entries, so dropped ones use up none of the 200 places.
        if (out.size() == MAX_RULES) break;
        if (!entry.is_string()) continue;
        const std::string_view trimmed = trim(entry.get_ref<const std::string&>());
        // Blankness is tested before the transform, so an extension rule of "..." passes here and
        // is stored as an empty string.
        if (trimmed.empty()) continue;
        out.push_back(transform(trimmed));
    }
    return out;
}

std::string as_is(std::string_view text) { return std::string(text); }

std::string stored_extension(std::string_view text) {
    std::string lowered = to_lower(text);
    // With nothing but dots the search gives npos, and erasing npos characters empties the string;
    // "..log" gives 2 and leaves "log".
    lowered.erase(0, lowered.find_first_not_of('.'));
    return lowered;
}

[[noreturn]] void throw_save_error(const std::error_code& error, const std::filesystem::path& path) {
    // A stream can fail without setting errno, so a zero code is reported as EIO rather than as
    // success.
    throw_os_error(error.value() != 0 ? error.value() : EIO, path_to_utf8(path));
}

}  // namespace

Json IgnoreRules::to_json() const {
    Json out = Json::object();
    out["path_substrings"] = path_substrings;
    out["extensions"] = extensions;
    return out;
}

std::filesystem::path default_ignore_path() { return state_directory() / "ignore_list.json"; }

namespace detail {
IgnoreRules _clean_rules(const Json& rules) {
    return IgnoreRules{clean_list(rules, "path_substrings", as_is), clean_list(rules, "extensions", stored_extension)};
}
}  // namespace detail

IgnoreRules load_ignore_list(const std::filesystem::path& path) {
    // Only a regular file is read: a folder fails to read and a pipe would block the walk.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return {};
    std::string text;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return {};
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return {};
    } catch (const std::exception&) {
        return {};
    }
    // With exceptions off, broken text yields a discarded value, which the object check below
    // turns into empty rules.
    const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return {};
    return detail::_clean_rules(parsed);
}

IgnoreRules save_ignore_list(const Json& rules, const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    IgnoreRules cleaned = detail::_clean_rules(rules);
    const std::string text = json_text(cleaned.to_json());

    const std::lock_guard<std::mutex> hold(SAVE_LOCK);
    std::error_code error;
    const fs::path folder = path.parent_path();
    // A bare file name has an empty parent, and there is then no folder to make.
    if (!folder.empty() && !fs::is_directory(folder, error)) {
        fs::create_directories(folder, error);
        if (error) throw_save_error(error, folder);
    }

    // The suffix is appended to the file name, so the temporary file shares the target's folder
    // and the rename stays within it.
    fs::path temporary = path;
    temporary += ".tmp";
    {
        // Cleared so that a code left by some earlier call is not reported for this open.
        errno = 0;
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw_save_error(std::error_code(errno, std::generic_category()), temporary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes buffered bytes, so a full disk may show only here; the stream is
        // therefore checked afterwards.
        out.close();
        if (!out) {
            // Copied first, because removing the file may change errno.
            const int code = errno;
            fs::remove(temporary, error);
            throw_save_error(std::error_code(code, std::generic_category()), temporary);
        }
    }
    fs::rename(temporary, path, error);
    if (error) {
        // A separate code keeps the rename's error intact for the throw.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw_save_error(error, path);
    }
    return cleaned;
}

bool is_ignored(std::string_view full_path, std::string_view filename, const IgnoreRules& rules) {
    if (!rules.path_substrings.empty()) {
        const std::string lowered_path = to_lower(full_path);
        for (const auto& piece : rules.path_substrings) {
            // Pieces are stored with their case, so they are lowered here. An empty piece would
            // match every path; cleaning drops those.
            if (lowered_path.find(to_lower(piece)) != std::string::npos) return true;
        }
    }
    if (!rules.extensions.empty()) {
        const auto dot = filename.rfind('.');
        const std::string extension = dot == std::string_view::npos ? std::string() : to_lower(filename.substr(dot + 1));
        for (const auto& rule : rules.extensions) {
            // Compared as stored, so a rule that skipped cleaning and holds capitals cannot match.
            if (rule == extension) return true;
        }
    }
    return false;
}

}  // namespace ravlen
