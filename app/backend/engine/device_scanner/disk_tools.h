#pragma once
// The macOS disk tools (df, diskutil, mount, ps): the queries the engine makes and the parsers of what the
// tools print. The parsers are plain functions of the text, so every system tests them; the
// queries run the tools through run_process and report every failure (tool missing, non-zero
// exit, time-out, output that does not fit) as an empty result, never as an error.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ravlen {

// Time limit of the df and diskutil property-list queries.
inline constexpr std::chrono::seconds DISK_TOOL_TIMEOUT{5};

// Top-level string values of a property list, by key.
using PlistStrings = std::map<std::string, std::string, std::less<>>;

// The device node in `df -P` output (such as /dev/disk3s5): the first blank-separated field
// of the last non-blank line; "" when there are fewer than two non-blank lines.
std::string parse_df_device_node(std::string_view output);

// The string values directly inside the top-level dictionary of an XML property list (values
// of other types and nested dictionaries are left out). Empty when the text is not one.
PlistStrings parse_plist_strings(std::string_view xml);

// `ParentWholeDisk` when present and not empty, else the value of `fallback_key`
// ("DeviceIdentifier" for a device node, "APFSContainerReference" for the boot volume), else "".
std::string whole_disk_identifier(const PlistStrings& info, std::string_view fallback_key);

// The byte count from `diskutil info` text: the first line holding "Disk Size" or
// "Volume Total Space" together with "(" and "Bytes)" decides; the digits after its first "("
// (up to the next "(") and before "Bytes)", with blanks and thousands commas removed.
// 0 when that line does not read as a count, or no line qualifies.
std::int64_t parse_diskutil_byte_size(std::string_view output);

// The disk identifier ("disk4") of a device path that names a whole disk, /dev/diskN or its raw
// twin /dev/rdiskN; absent for anything else, a partition node such as /dev/disk4s1 included.
std::optional<std::string> whole_disk_of_device_path(std::string_view device_path);

// Whether `mount` output shows a partition of `disk` ("disk4") mounted through FSKit: a line
// "/dev/disk4s<digits> on ..." whose options, the comma-separated list in the last parentheses
// that follow a blank, include "fskit" (options trimmed of blanks).
bool mount_output_shows_fskit(std::string_view mount_output, std::string_view disk);

// `df -P -- <path>` (5 s, error output discarded): the device node holding `path`, or "".
std::string df_device_node(const std::string& path);

// `diskutil info -plist <device>` (5 s, error output discarded); `device` may also be "/".
// Empty on any failure.
PlistStrings diskutil_info_plist(const std::string& device);

// `diskutil info <device>` (no time limit): the byte count of the disk or volume, 0 on failure.
std::int64_t diskutil_byte_size(const std::string& device);

// The whole disk ("disk4") holding `path`: a device node ("/dev/...") is asked about as it is,
// anything else through the device node that df names for it; ParentWholeDisk, else
// DeviceIdentifier. "" on any failure.
std::string whole_disk_id_of(const std::string& path);

// The raw whole-disk node behind a mounted folder ("/dev/rdisk4"): the device node from df,
// its whole disk from diskutil (ParentWholeDisk, else DeviceIdentifier). Absent on any failure.
std::optional<std::string> raw_whole_disk_of(const std::string& mount_path);

// The disk the system started from: `diskutil info -plist /` (5 s, error output discarded),
// its ParentWholeDisk, else its APFSContainerReference. "" when unknown.
std::string boot_disk_identifier();

// `mount` (5 s): whether a partition of `disk` is mounted through FSKit. False on any failure.
bool is_fskit_managed(const std::string& disk);

// `ps -p <pid> -o comm=`: the program the system names for that process, trimmed; "" when ps
// fails or prints nothing. On macOS that is the full path of the running executable.
std::string ps_program_path(long pid);

}  // namespace ravlen
