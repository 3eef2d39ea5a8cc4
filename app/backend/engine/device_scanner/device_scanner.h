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
#include <utility>
#include <vector>

#include "core/found_file.h"

namespace ravlen {

// One scan target as the page receives it, with the keys "id", "name", "path", "type",
// "filesystem", "size" (a label, never a number), "status" ("Ready") and "requires_root"
// (false), in that order.
using DriveTarget = Json;

class DeviceScanner {
public:
    DeviceScanner() = delete;

    // Linux: every folder below /media at any depth, then the disks and partitions of sysfs
    // (block_device_target; each is opened to read what it holds); macOS: the volumes in /Volumes, then the
    // home folder; Windows: the removable, fixed and network drive letters. Only folders are listed, never an image file. `scratch_dir` (the folder of
    // the sample image) is accepted and not consulted.
    static std::vector<DriveTarget> get_available_targets(const std::string& scratch_dir);

    // Size in bytes of an image file (its length) or a device; 0 when it cannot be found out.
    static std::int64_t get_device_byte_size(const std::string& device_path);

    // The raw path to scan for a mounted folder (macOS: the raw whole disk, such as
    // /dev/rdisk4; Linux: the block device that the folder's FAT, exFAT or NTFS filesystem is
    // mounted from, FUSE mounts included, such as /dev/sdb1 or /dev/loop3); absent where there
    // is none or it cannot be found out.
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

// One line of /proc/self/mountinfo: the device number ("8:17"), where it is mounted, the
// filesystem type and the mount source, unescaped.
struct MountEntry {
    std::string device;
    std::string mount_point;
    std::string fstype;
    std::string source;
};
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The block device to read raw for a folder whose filesystem has device number `device`: the
// source of its mount when that is a device node and the filesystem is one the raw pass reads
// (vfat, msdos, exfat, ntfs, ntfs3, and fuseblk, which is how exfat-fuse and ntfs-3g mount).
// Other filesystems (the system's ext4, tmpfs) give nothing: a deep scan of a folder there
// walks the folder only.
std::optional<std::string> raw_device_for_mount(const std::vector<MountEntry>& mounts, std::string_view device);

// A disk or partition as sysfs describes it (/sys/block/<disk>, its partitions in subfolders
// that hold a "partition" file). Sizes in sysfs count 512-byte sectors, whatever the device's.
struct BlockDevice {
    std::string name;  // "sdb1"
    std::string path;  // "/dev/sdb1"
    std::string disk;  // "sdb": the disk itself, or a partition's disk
    bool partition = false;
    std::int64_t size = 0;  // bytes
    bool removable = false;
    std::string vendor, model;
};

// The disks below `sys_block` and their partitions, disks in name order each followed by its
// partitions; device nodes named under `dev_root`. Devices of size 0 (an unused loop device, an
// empty card reader) and RAM disks are left out.
std::vector<BlockDevice> sysfs_block_devices(const std::filesystem::path& sys_block, const std::string& dev_root);

// What a device's first sectors hold (describe_contents in volumes/volumes.h), and whether it
// could not be opened for want of rights. Other failures give ("", false).
std::pair<std::string, bool> read_device_contents(const std::string& path, std::int64_t size);

// The drive-list record of a block device: `contents` is what its first sectors hold ("GPT:
// 2 partitions", "exFAT", "" when unknown), `refused` whether it could not be opened for want of
// rights (by this process, root when `as_root`), and "mount_points" lists where it is mounted.
// A disk is named by its maker and model; a virtual machine's disk without a model, whose vendor
// is the virtio bus id, reads "Virtual disk".
DriveTarget block_device_target(const BlockDevice& device, const std::string& contents, bool refused,
                                const std::vector<std::string>& mount_points, bool as_root = false);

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
