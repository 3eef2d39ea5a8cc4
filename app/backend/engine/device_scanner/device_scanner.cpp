// The parts of DeviceScanner that every system shares: target records and the folder walks
// behind them, image sizes.
#include "device_scanner/device_scanner.h"

#include <cstdio>
#include <set>
#include <system_error>

#include "common/utf8_path.h"

namespace ravlen {
namespace detail {
namespace {

namespace fs = std::filesystem;

DriveTarget make_target(std::string id, std::string name, std::string path, std::string_view type,
                        std::string_view filesystem, std::string_view size) {
    DriveTarget target = Json::object();
    target["id"] = std::move(id);
    target["name"] = std::move(name);
    target["path"] = std::move(path);
    target["type"] = type;
    target["filesystem"] = filesystem;
    target["size"] = size;
    target["status"] = "Ready";
    target["requires_root"] = false;
    return target;
}

DriveTarget mounted_folder(const fs::path& folder) {
    const std::string path = path_to_utf8(folder);
    return make_target("lin_" + std::to_string(path_hash(path)),
                       "\U0001F50C Mounted Drive: " + path_to_utf8(folder.filename()), path, "External Drive",
                       "Mounted Volume", "External Volume");
}

DriveTarget external_volume(const fs::path& folder) {
    const std::string path = path_to_utf8(folder);
    return make_target("vol_" + std::to_string(path_hash(path)),
                       "\U0001F50C External Drive / USB: " + path_to_utf8(folder.filename()), path, "External Drive",
                       "Mounted Volume", "External Volume");
}

DriveTarget home_folder(const std::string& home) {
    return make_target("mac_user_home", "\U0001F4BB Primary System Storage (" + home + ")", home, "System Storage",
                       "APFS Data Volume", "System Volume");
}

// The subfolders of `folder` (links to folders included) in the order the system lists them.
// A listing that fails part-way keeps what it had.
std::vector<fs::directory_entry> subfolders(const fs::path& folder) {
    std::vector<fs::directory_entry> out;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code status_error;
        if (it->is_directory(status_error)) out.push_back(*it);
    }
    return out;
}

}  // namespace

std::int64_t path_hash(std::string_view path) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : path) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return static_cast<std::int64_t>(hash);
}

std::vector<DriveTarget> media_targets(const fs::path& media_root) {
    std::vector<DriveTarget> out;
    std::error_code error;
    if (!fs::is_directory(media_root, error)) return out;
    std::set<std::string> seen_paths;
    // Folders still to be entered, the next one last.
    std::vector<fs::path> pending{media_root};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        const auto children = subfolders(folder);
        for (const auto& child : children) {
            if (seen_paths.insert(path_to_utf8(child.path())).second) out.push_back(mounted_folder(child.path()));
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            std::error_code link_error;
            if (!it->is_symlink(link_error)) pending.push_back(it->path());
        }
    }
    return out;
}

std::vector<DriveTarget> volume_targets(const fs::path& volumes_root, const std::string& home) {
    std::vector<DriveTarget> out;
    std::set<std::string> seen_paths;
    std::error_code error;
    if (fs::is_directory(volumes_root, error)) {
        for (const auto& entry : subfolders(volumes_root)) {
            const std::string name = path_to_utf8(entry.path().filename());
            if (name.starts_with('.') || name == "Macintosh HD") continue;
            if (seen_paths.insert(path_to_utf8(entry.path())).second) out.push_back(external_volume(entry.path()));
        }
    }
    if (!seen_paths.contains(home)) out.push_back(home_folder(home));
    return out;
}

std::optional<std::int64_t> regular_file_size(const std::string& path) {
    std::error_code error;
    const fs::path file = path_from_utf8(path);
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    const auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

std::optional<DriveTarget> drive_letter_target(char letter, unsigned drive_type, std::int64_t total_bytes,
                                               std::int64_t free_bytes) {
    struct Label {
        unsigned type;
        const char* icon;
        const char* name;
    };
    static constexpr Label DRIVE_LABELS[] = {
        {2, "\U0001F50C", "Removable Drive"},
        {3, "\U0001F4BD", "Local Drive"},
        {4, "\U0001F310", "Network Drive"},
    };
    for (const Label& label : DRIVE_LABELS) {
        if (label.type != drive_type) continue;
        char usage[96];
        std::snprintf(usage, sizeof usage, "%.1f GB (%.1f GB free)", static_cast<double>(total_bytes) / 1e9,
                      static_cast<double>(free_bytes) / 1e9);
        const std::string drive(1, letter);
        return make_target("win_" + drive, std::string(label.icon) + " Drive (" + drive + ":)", drive + ":\\",
                           label.name, "NTFS / FAT32 / exFAT", usage);
    }
    return std::nullopt;
}

}  // namespace detail
}  // namespace ravlen
