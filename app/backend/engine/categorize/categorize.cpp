/*
 * Sorts file names into categories and decides which folders a walk passes by, from the name
 * alone. One table of extensions is split into pairs and checked while compiling; the lookup map
 * and the set of folder names are built from constant tables on first use and do not change
 * afterwards. Names are lowered before they are looked up, so what they are compared with must be
 * lower case too.
 */
#include "categorize/categorize.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text.h"

namespace ravlen {
namespace {

struct CategoryExtensions {
    std::string_view category;
    std::string_view extensions;  // lower case, each with its dot, separated by blanks
};

// Put exactly one blank between extensions and none at the ends: a stray one leaves an empty
// entry, which the static_assert below refuses.
constexpr CategoryExtensions CATEGORY_EXTENSIONS[] = {
    {"Audio", ".mp3 .wav .flac .m4a .ogg .aiff .wma .aac"},
    {"Images", ".jpg .jpeg .png .gif .heic .bmp .tiff .tif .webp .raw .cr2 .nef .orf .arw .psd .svg"},
    {"Videos", ".mp4 .mov .avi .mkv .wmv .m4v .flv .mpg .mpeg .webm .prproj .aep"},
    {"Spreadsheets", ".xls .xlsx .csv .numbers .ods"},
    {"Presentations", ".ppt .pptx .key .odp"},
    {"Databases", ".db .sqlite .sqlite3 .sql .mdb .accdb"},
    {"Archives", ".zip .tar .gz .rar .7z .tgz .bz2 .dmg .iso"},
    {"Code", ".py .js .ts .jsx .tsx .java .c .cpp .h .go .rb .php .sh .json .xml .yaml .yml .css .swift"},
};

constexpr std::string_view DEFAULT_CATEGORY = "Documents";

// A row has one extension more than it has blanks: Databases has 5 blanks and 6 extensions.
constexpr std::size_t count_extensions() {
    std::size_t count = 0;
    for (const auto& row : CATEGORY_EXTENSIONS) {
        count += 1;
        for (char c : row.extensions) count += c == ' ';
    }
    return count;
}

// Every (extension, category) pair of the table, in table order.
constexpr auto EXTENSION_ROWS = [] {
    std::array<std::pair<std::string_view, std::string_view>, count_extensions()> rows{};
    std::size_t count = 0;
    for (const auto& row : CATEGORY_EXTENSIONS) {
        std::string_view rest = row.extensions;
        while (!rest.empty()) {
            const auto blank = rest.find(' ');
            rows[count++] = {rest.substr(0, blank), row.category};
            rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
        }
    }
    return rows;
}();

// A duplicate has to fail the build, since the map would keep just one of the two categories.
constexpr bool extensions_are_well_formed() {
    for (std::size_t i = 0; i < EXTENSION_ROWS.size(); ++i) {
        const auto ext = EXTENSION_ROWS[i].first;
        if (ext.size() < 2 || ext[0] != '.') return false;
        for (char c : ext)
            if (c >= 'A' && c <= 'Z') return false;
        for (std::size_t j = i + 1; j < EXTENSION_ROWS.size(); ++j)
            if (ext == EXTENSION_ROWS[j].first) return false;
    }
    return true;
}
static_assert(extensions_are_well_formed(), "extensions are lower case, start with a dot and belong to one category");

// Keys and values are views into string literals, so they stay valid for the whole run.
const std::unordered_map<std::string_view, std::string_view>& ext_to_category() {
    static const std::unordered_map<std::string_view, std::string_view> map(EXTENSION_ROWS.begin(),
                                                                             EXTENSION_ROWS.end());
    return map;
}

const std::unordered_set<std::string>& lowered_skip_dirs() {
    static const auto set = [] {
        std::unordered_set<std::string> out;
        for (auto name : DEFAULT_SKIP_DIRS) out.insert(to_lower(name));
        return out;
    }();
    return set;
}

}  // namespace

std::string categorize_file(std::string_view filename) {
    const std::string lowered = to_lower(filename);
    const auto dot = lowered.rfind('.');
    if (dot == std::string::npos) return std::string(DEFAULT_CATEGORY);
    const auto& map = ext_to_category();
    // The view points into `lowered`, which has to live through the lookup. ".bashrc" is looked up
    // whole and "name." as "."; neither is in the table, so both get the default.
    const auto it = map.find(std::string_view(lowered).substr(dot));
    return std::string(it == map.end() ? DEFAULT_CATEGORY : it->second);
}

bool should_skip_dir(std::string_view dirname) {
    // Has to come before the dot rule, which would skip it. The case must match: ".trash" is
    // skipped.
    if (dirname == ".Trash") return false;
    if (dirname.starts_with('.')) return true;
    const std::string lowered = to_lower(dirname);
    if (lowered_skip_dirs().contains(lowered)) return true;
    // Only the folder name is lowered here, so the suffixes must be stored in lower case.
    return std::any_of(PACKAGE_DIR_SUFFIXES.begin(), PACKAGE_DIR_SUFFIXES.end(),
                       [&](std::string_view suffix) { return lowered.ends_with(suffix); });
}

}  // namespace ravlen
