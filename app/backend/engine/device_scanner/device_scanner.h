#pragma once
// DeviceScanner: what the engine can scan. It lists the scan targets the page offers, sizes
// devices and images and finds the raw disk behind a mounted folder (io/raw_stream.h opens
// it). It keeps no state, so any thread may call it at any time. Each system has its own branch
// (device_scanner_<system>.cpp, chosen by the build); queries that cannot be answered give
// their empty result instead of failing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/found_file.h"

namespace ravlen {

// One scan target as the page receives it, with the keys "id", "name", "path", "type",
// "filesystem", "size" (a label, never a number), "status" ("Ready") and "requires_root"
// (false), in that order.
using DriveTarget = Json;

class DeviceScanner {
public:
    DeviceScanner() = delete;

    // Linux: every folder below /media at any depth; macOS: the volumes in /Volumes, then the
    // home folder; Windows: the removable, fixed and network drive letters. Only folders are listed, never an image file. `scratch_dir` (the folder of
    // the sample image) is accepted and not consulted.
    static std::vector<DriveTarget> get_available_targets(const std::string& scratch_dir);

    // Size in bytes of an image file (its length) or a device; 0 when it cannot be found out.
    static std::int64_t get_device_byte_size(const std::string& device_path);

    // The raw path to scan for a mounted folder (macOS: the raw whole disk, such as
    // /dev/rdisk4); absent where there is none or it cannot be found out.
    static std::optional<std::string> get_whole_disk_raw_path(const std::string& mount_path);
};

namespace detail {

// Signed 64-bit hash of a path (FNV-1a), the same for the same path in every run.
std::int64_t path_hash(std::string_view path);

// The folder records below `media_root` (Linux, /media): every folder at any depth, parents
// before children; each folder's subfolders are listed together, in the order the system
// lists them, before the walk enters the first of them. Links to folders are listed but not
// entered; a folder that cannot be listed is passed over.
std::vector<DriveTarget> media_targets(const std::filesystem::path& media_root);

// The volume records of `volumes_root` (macOS, /Volumes) in the order the system lists them,
// leaving out anything that is not a folder (links followed), hidden names and "Macintosh HD";
// then the home-folder record unless that path was already listed.
std::vector<DriveTarget> volume_targets(const std::filesystem::path& volumes_root, const std::string& home);

// The length of a regular file (links followed); absent when `path` is not one, 0 when the
// length cannot be read.
std::optional<std::int64_t> regular_file_size(const std::string& path);

// The record of Windows drive letter `letter` whose drive type (GetDriveTypeW) is 2
// (removable), 3 (fixed) or 4 (network), with its total and free bytes; nothing for any other
// type. Its size label reads "62.0 GB (41.3 GB free)".
std::optional<DriveTarget> drive_letter_target(char letter, unsigned drive_type, std::int64_t total_bytes,
                                               std::int64_t free_bytes);

}  // namespace detail
}  // namespace ravlen
