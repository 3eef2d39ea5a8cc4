/*
 * Finds out which disk holds a path, how large it is and how it is mounted by running command-line
 * tools and parsing their text. The query functions go through tool_output, which turns a failed
 * run into an absent value, and then hand the text to a parser that takes no part in running
 * anything. Finding a whole disk chains two tools: df turns a path into a device node, and
 * diskutil turns that node into a disk identifier. No results are kept between calls, so each
 * query starts its tool again.
 */
#include "device_scanner/disk_tools.h"

#include <charconv>
#include <exception>
#include <vector>

#include "platform/process.h"
#include "core/text.h"

namespace ravlen {
namespace {

// The returned views point into `text`, which must outlive them. Blank lines are kept as empty
// views, but a final line break adds no extra line: "a\n" gives just "a".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // This must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would not end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Standard output of a tool that ran to its end with status 0.
std::optional<std::string> tool_output(const std::vector<std::string>& args, const ProcessOptions& options) {
    try {
        ProcessResult result = run_process(args, options);
        // Truncated output counts as a failure, since a parser could read a wrong answer from half
        // a text.
        if (!result.ok() || result.truncated) return std::nullopt;
        return std::move(result.out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ProcessOptions quick_query() {
    ProcessOptions options;
    options.timeout = DISK_TOOL_TIMEOUT;
    options.discard_stderr = true;
    return options;
}

}  // namespace

std::string parse_df_device_node(std::string_view output) {
    std::vector<std::string_view> non_blank;
    for (const auto line : lines_of(output)) {
        if (!trim(line).empty()) non_blank.push_back(trim(line));
    }
    // With the heading alone, its first word "Filesystem" would be taken for a device.
    if (non_blank.size() < 2) return {};
    const std::string_view last = non_blank.back();
    return std::string(last.substr(0, last.find_first_of(" \t")));
}

std::string whole_disk_identifier(const PlistStrings& info, std::string_view fallback_key) {
    for (const std::string_view key : {std::string_view("ParentWholeDisk"), fallback_key}) {
        // The map's transparent comparison lets a string_view be looked up without building a
        // string.
        const auto it = info.find(key);
        if (it != info.end() && !it->second.empty()) return it->second;
    }
    return {};
}

std::int64_t parse_diskutil_byte_size(std::string_view output) {
    for (const auto line : lines_of(output)) {
        const bool names_size = line.find("Disk Size") != std::string_view::npos ||
                                line.find("Volume Total Space") != std::string_view::npos;
        const auto open = line.find('(');
        if (!names_size || open == std::string_view::npos || line.find("Bytes)") == std::string_view::npos) continue;

        // For "62.0 GB (62,008,590,336 Bytes) (exactly ...)" the cuts leave "62,008,590,336 ", and
        // dropping blanks and commas gives 62008590336.
        std::string_view inside = line.substr(open + 1);
        inside = inside.substr(0, inside.find('('));
        inside = inside.substr(0, inside.find("Bytes)"));
        std::string digits;
        for (const char c : inside) {
            if (c != ' ' && c != '\t' && c != ',') digits += c;
        }
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The number must use up the whole text, so "about1e9" is refused, as are a negative count
        // and one too large for 64 bits.
        const bool whole = error == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
                           digits.front() != '-';
        return whole ? value : 0;  // later lines are not tried
    }
    return 0;
}

std::optional<std::string> whole_disk_of_device_path(std::string_view device_path) {
    std::string_view rest = device_path;
    if (!rest.starts_with("/dev/")) return std::nullopt;
    rest.remove_prefix(5);
    if (rest.starts_with('r')) rest.remove_prefix(1);
    // A bare "disk" has to be refused here, because the digit search below finds nothing wrong
    // with an empty rest.
    if (!rest.starts_with("disk") || rest.size() == 4) return std::nullopt;
    if (rest.find_first_not_of("0123456789", 4) != std::string_view::npos) return std::nullopt;
    return std::string(rest);
}

bool mount_output_shows_fskit(std::string_view mount_output, std::string_view disk) {
    // The closing "s" keeps disk4 from matching the partitions of disk41.
    const std::string prefix = "/dev/" + std::string(disk) + "s";
    for (const auto line : lines_of(mount_output)) {
        if (disk.empty() || !line.starts_with(prefix)) continue;
        const std::string_view after = line.substr(prefix.size());
        const auto digits_end = after.find_first_not_of("0123456789");
        if (digits_end == 0 || digits_end == std::string_view::npos || !after.substr(digits_end).starts_with(" on ")) {
            continue;
        }
        // A volume name may hold parentheses itself; the options are always the last group.
        const auto open = line.rfind(" (");
        if (open == std::string_view::npos) continue;
        std::string_view options = line.substr(open + 2);
        const auto close = options.find(')');
        if (close == std::string_view::npos) continue;
        options = options.substr(0, close);
        while (!options.empty()) {
            const auto comma = options.find(',');
            // Whole options are compared, so "fskitd" and "nofskit" do not match.
            if (trim(options.substr(0, comma)) == "fskit") return true;
            if (comma == std::string_view::npos) break;
            options.remove_prefix(comma + 1);
        }
    }
    return false;
}

std::string df_device_node(const std::string& path) {
    // "--" keeps a path that begins with "-" from being read as an option.
    const auto output = tool_output({"df", "-P", "--", path}, quick_query());
    return output ? parse_df_device_node(*output) : std::string();
}

PlistStrings diskutil_info_plist(const std::string& device) {
    const auto output = tool_output({"diskutil", "info", "-plist", device}, quick_query());
    return output ? parse_plist_strings(*output) : PlistStrings();
}

std::int64_t diskutil_byte_size(const std::string& device) {
    const auto output = tool_output({"diskutil", "info", device}, ProcessOptions());
    return output ? parse_diskutil_byte_size(*output) : 0;
}

std::string boot_disk_identifier() {
    return whole_disk_identifier(diskutil_info_plist("/"), "APFSContainerReference");
}

// False also covers a failed `mount`, so it does not prove that FSKit is not in use.
bool is_fskit_managed(const std::string& disk) {
    const auto output = tool_output({"mount"}, quick_query());
    return output && mount_output_shows_fskit(*output, disk);
}

std::string ps_program_path(long pid) {
    const auto output = tool_output({"ps", "-p", std::to_string(pid), "-o", "comm="}, ProcessOptions());
    return output ? std::string(trim(*output)) : std::string();
}

namespace {

// An empty node means df gave no answer, so diskutil is not asked.
std::string whole_disk_of_node(const std::string& node) {
    return node.empty() ? std::string() : whole_disk_identifier(diskutil_info_plist(node), "DeviceIdentifier");
}

}  // namespace

std::string whole_disk_id_of(const std::string& path) {
    return whole_disk_of_node(path.starts_with("/dev/") ? path : df_device_node(path));
}

// Unlike whole_disk_id_of, this goes through df even for a path under /dev/.
std::optional<std::string> raw_whole_disk_of(const std::string& mount_path) {
    const std::string disk = whole_disk_of_node(df_device_node(mount_path));
    if (disk.empty()) return std::nullopt;
    return "/dev/r" + disk;
}

}  // namespace ravlen
