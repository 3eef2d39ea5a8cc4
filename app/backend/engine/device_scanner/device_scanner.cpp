// The parts of DeviceScanner that every system shares: target records and the folder walks
// behind them, image sizes.
#include "device_scanner/device_scanner.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include "core/errors.h"
#include "platform/utf8_path.h"
#include "io/raw_stream.h"
#include "volumes/volumes.h"

namespace ravlen {
namespace detail {
namespace {

namespace fs = std::filesystem;

// Every target record is built here, so all kinds share the same members in the same order. New
// records start as ready and not needing root; block_device_target overwrites the latter.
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
    // The id depends only on the path, so a folder keeps its id from one scan to the next. The
    // hash is signed, so a minus sign may follow the prefix.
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

// There is one home folder per scan, so its id is fixed and not derived from the path.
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
    // increment(error) reports a failure through the error code where ++ would throw; the loop
    // then ends with the entries gathered so far.
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        // A separate error code keeps one entry whose type cannot be read from ending the whole
        // listing.
        std::error_code status_error;
        if (it->is_directory(status_error)) out.push_back(*it);
    }
    return out;
}

}  // namespace

// Each byte is mixed in by xor and then multiplication; the arithmetic is unsigned, so overflow
// wraps by definition. Target ids are made from the result, so changing a constant or the order of
// the two steps changes these ids.
std::int64_t path_hash(std::string_view path) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : path) {
        // The cast gives bytes above 0x7F the same value whether char is signed or not.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return static_cast<std::int64_t>(hash);
}

// Reports the folders at every depth below the root, not just the first level: a root holding
// "user", which holds "USB1", gives both. The root itself is not reported, and a root that is no
// folder gives an empty list.
std::vector<DriveTarget> media_targets(const fs::path& media_root) {
    std::vector<DriveTarget> out;
    std::error_code error;
    if (!fs::is_directory(media_root, error)) return out;
    std::set<std::string> seen_paths;
    // Folders still to be entered, the next one last.
    std::vector<fs::path> pending{media_root};
    while (!pending.empty()) {
        // The path is moved out before pop_back destroys its slot and the later push_back calls
        // reuse it.
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        const auto children = subfolders(folder);
        for (const auto& child : children) {
            if (seen_paths.insert(path_to_utf8(child.path())).second) out.push_back(mounted_folder(child.path()));
        }
        // Pushing in reverse makes the first child the next one popped: for children a and b, b is
        // pushed first and a is entered first.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            std::error_code link_error;
            // Links are reported above but not entered, so a link back to a parent folder cannot
            // keep the walk going for ever.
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
            // Hidden entries and the volume with this exact name get no record of their own.
            if (name.starts_with('.') || name == "Macintosh HD") continue;
            if (seen_paths.insert(path_to_utf8(entry.path())).second) out.push_back(external_volume(entry.path()));
        }
    }
    // The home folder comes last, and also when the volumes folder is missing. It is left out only
    // if the very same path text was already listed as a volume.
    if (!seen_paths.contains(home)) out.push_back(home_folder(home));
    return out;
}

// No value means the path is not a regular file or cannot be examined; 0 can also mean that the
// file is there but its size could not be read.
std::optional<std::int64_t> regular_file_size(const std::string& path) {
    std::error_code error;
    const fs::path file = path_from_utf8(path);
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    const auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

// A drive type without a label below gives no target. For letter C of type 3 the id is "win_C" and
// the path "C:\". Sizes are in units of 10^9 bytes, so 500107862016 bytes show as "500.1 GB".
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

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes in paths as three octal digits.
std::string unescape_mount_field(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape counts only if three characters follow the backslash and all are octal digits;
        // otherwise the backslash is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() &&
            field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
            // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space. Skipping three more characters
            // together with the loop's own step passes over the whole escape.
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

}  // namespace

// Malformed lines are skipped and the rest are kept in file order, which raw_device_for_mount
// relies on to find the topmost mount.
std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> entries;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
        std::istringstream head(line);
        std::string id, parent, device, root, mount_point;
        if (!(head >> id >> parent >> device >> root >> mount_point)) continue;
        // The number of optional fields before the separator varies, so the file system type is
        // found by searching for " - " and not by counting fields.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string fstype, source;
        if (!(tail >> fstype >> source)) continue;
        // Unescaping comes after the split at blanks; done earlier, a space inside a path would
        // break the field in two. The sample line gives 98:0, /mnt2, ext3 and /dev/root.
        entries.push_back({device, unescape_mount_field(mount_point), fstype, unescape_mount_field(source)});
    }
    return entries;
}

std::optional<std::string> raw_device_for_mount(const std::vector<MountEntry>& mounts, std::string_view device) {
    static const std::set<std::string, std::less<>> raw_readable = {"vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk"};
    // The last entry for a device number is the mount on top.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        if (it->device != device) continue;
        // The topmost mount decides alone: if its type or source does not qualify, the search
        // stops and does not fall back to an older mount of the same device.
        if (!raw_readable.count(it->fstype) || it->source.rfind("/dev/", 0) != 0) return std::nullopt;
        return it->source;
    }
    return std::nullopt;
}

namespace {

// A missing or unreadable file gives an empty string, so callers need no check of their own.
// Trailing blanks are cut so that padded values can be compared and joined.
std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

std::int64_t sectors_as_bytes(const fs::path& size_file) {
    try {
        const long long sectors = std::stoll(first_line(size_file));
        // The file counts units of 512 bytes, so 2048 gives 1048576. The upper limit is the
        // largest value shifted right by 9, which keeps the multiplication from overflowing. Text
        // that is no number makes stoll throw and ends as 0.
        return sectors > 0 && sectors < (std::numeric_limits<std::int64_t>::max() >> 9) ? sectors * 512 : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// Directory order is unspecified, so sorting keeps the device list stable between scans. The order
// is by bytes: "sda10" comes before "sda2".
std::vector<std::string> sorted_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(path_to_utf8(it->path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::vector<BlockDevice> sysfs_block_devices(const fs::path& sys_block, const std::string& dev_root) {
    std::vector<BlockDevice> out;
    for (const std::string& name : sorted_names(sys_block)) {
        // Memory-backed devices are passed over by name prefix.
        if (name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0) continue;
        const fs::path dir = sys_block / name;
        BlockDevice disk;
        disk.name = disk.disk = name;
        disk.path = dev_root + "/" + name;
        disk.size = sectors_as_bytes(dir / "size");
        // A size of 0 also stands for an unreadable size file; such a disk is dropped together
        // with its partitions.
        if (disk.size == 0) continue;
        disk.removable = first_line(dir / "removable") == "1";
        disk.vendor = first_line(dir / "device" / "vendor");
        disk.model = first_line(dir / "device" / "model");
        out.push_back(disk);
        for (const std::string& child : sorted_names(dir)) {
            std::error_code error;
            // A subfolder counts as a partition only if it contains an entry named "partition";
            // other subfolders and plain files fail this test.
            if (!fs::exists(dir / child / "partition", error)) continue;
            // The copy hands down vendor, model, the removable flag and the parent's name in the
            // disk field; only what differs is set below.
            BlockDevice part = disk;
            part.name = child;
            part.path = dev_root + "/" + child;
            part.partition = true;
            part.size = sectors_as_bytes(dir / child / "size");
            if (part.size > 0) out.push_back(part);
        }
    }
    return out;
}

// Returns the description and whether access was refused. Other failures give an empty description
// without the refusal mark, so one unreadable disk does not end the scan.
std::pair<std::string, bool> read_device_contents(const std::string& path, std::int64_t size) {
    try {
        // Listing never prompts for a password: a disk the user may not read is only marked.
        const auto stream = open_file_raw_stream(path, AskForAccess::No);
        // A size of 0 or less is passed on as unknown and not as an empty device.
        return {describe_contents(discover_volumes(*stream, size > 0 ? std::optional(size) : std::nullopt)), false};
    } catch (const PermissionError&) {
        return {"", true};
    } catch (const std::exception&) {
        return {"", false};
    }
}

namespace {

// PCI vendor id of virtio, which a virtual machine's disks report in place of a maker's name.
constexpr std::string_view VIRTIO_VENDOR = "0x1af4";

// What to call a disk: its maker and model; a vendor that is a bus id ("0x1af4") is no name.
std::string disk_label(const BlockDevice& device) {
    // A bus id is left out of the label but still checked at the end: "0x1af4" without a model
    // gives "Virtual disk", while "0x1af4" with a model gives just the model.
    const bool vendor_is_id = device.vendor.rfind("0x", 0) == 0;
    std::string label = vendor_is_id ? "" : device.vendor;
    if (!device.model.empty()) label += (label.empty() ? "" : " ") + device.model;
    if (!label.empty()) return label;
    return device.vendor == VIRTIO_VENDOR ? "Virtual disk" : "Disk";
}

}  // namespace

// The id is built from the device name, such as "blk_sda1", and not from a path hash. Only the
// first mount point appears in the name; the full list goes into its own member.
DriveTarget block_device_target(const BlockDevice& device, const std::string& contents, bool refused,
                                const std::vector<std::string>& mount_points, bool as_root) {
    const std::string name =
        device.partition ? "\u2514 Partition " + device.name + (mount_points.empty() ? "" : " (" + mount_points.front() + ")")
                         : (device.removable ? "\U0001F50C " : "\U0001F4BD ") + disk_label(device) + " (" + device.path + ")";
    const char* type = device.partition ? "Partition" : device.removable ? "Removable Disk" : "Disk";
    std::string filesystem = contents.empty() ? "Unknown contents" : contents;
    // A user's scan asks for access when it starts; root was refused by the system itself (a
    // sandbox, a locked device), which no rights of ours change.
    if (refused) filesystem = as_root ? "The system refused to open this disk" : "Needs permission to read";
    // Root rights are asked for only when they could help, so a refusal while already running as
    // root leaves this false.
    const bool requires_root = refused && !as_root;
    DriveTarget target = make_target("blk_" + device.name, name, device.path, type, filesystem, short_size(device.size));
    target["requires_root"] = requires_root;
    target["mount_points"] = mount_points;
    return target;
}

}  // namespace detail
}  // namespace ravlen
