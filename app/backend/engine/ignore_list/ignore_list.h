#pragma once
// The user's own scan exclusions: pieces of path and file extensions that a directory walk
// passes over, kept in "~/.ravlen_ipc/ignore_list.json".

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/found_file.h"

namespace ravlen {

// Rules in stored form: path pieces trimmed (case kept, matched without regard to case);
// extensions trimmed, lower case, without leading dots. At most 200 of each.
struct IgnoreRules {
    std::vector<std::string> path_substrings;
    std::vector<std::string> extensions;

    // {"path_substrings": [...], "extensions": [...]}, in that order.
    Json to_json() const;
    bool operator==(const IgnoreRules&) const = default;
};

// "~/.ravlen_ipc/ignore_list.json" for the current user.
std::filesystem::path default_ignore_path();

// The cleaned rules of the file. Never fails: a missing or unreadable file, text that is not
// JSON or a top level that is not an object gives no rules.
IgnoreRules load_ignore_list(const std::filesystem::path& path = default_ignore_path());

// Cleans `rules` (an object as a caller received it), stores them and returns what was stored.
// The file is replaced in one step (written beside it, then renamed over it), so a reader sees
// the old or the new list, never a part. Throws OsError (PermissionError when refused) when the
// folder cannot be made or the file cannot be written; the old list then stays as it was.
IgnoreRules save_ignore_list(const Json& rules, const std::filesystem::path& path = default_ignore_path());

// True when a walked file is excluded: its full path contains a path piece (without regard to
// case), or the text after the last "." of its name, lower-cased ("" when there is no dot),
// equals an extension rule.
bool is_ignored(std::string_view full_path, std::string_view filename, const IgnoreRules& rules);

namespace detail {
// Rules in stored form from an object as a caller passes it: a missing key, or a value that is
// not a list, counts as an empty list; entries that are not text or are blank are dropped.
IgnoreRules _clean_rules(const Json& rules);
}  // namespace detail

}  // namespace ravlen
