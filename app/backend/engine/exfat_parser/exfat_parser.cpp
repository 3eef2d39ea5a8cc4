#include "exfat_parser/exfat_parser.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include "core/text.h"
#include "fat_family/fs_util.h"

namespace ravlen {
namespace {

constexpr std::size_t BOOT_SECTOR_SIZE = 512;
constexpr std::size_t ENTRY_SIZE = 32;
constexpr std::uint8_t IN_USE = 0x80;
constexpr std::uint8_t TYPE_MASK = 0x7F;
constexpr std::uint16_t ATTR_DIRECTORY = 0x10;
constexpr std::uint8_t FLAG_NO_FAT_CHAIN = 0x02;
constexpr std::size_t NAME_UNITS_AT = 2;

// exFAT directories never exceed 256 MiB; no directory read goes past that.
constexpr std::uint64_t MAX_EXFAT_DIRECTORY_BYTES = 256ull << 20;
// Directories are entered again when an entry points back to an ancestor, down to the depth
// limit, so a crafted volume of a few kilobytes could make one scan walk the same directories
// thousands of times and build a record (with its preview) each time. The directory bytes read
// per scan are capped at twice the source (a sound volume reads each directory once, a deleted
// one whose clusters were reused at most once more) plus this slack, or at this many bytes when
// the source's size is unknown.
constexpr std::uint64_t DIRECTORY_BUDGET_SLACK = 1ull << 20;
constexpr std::uint64_t DIRECTORY_BUDGET_UNKNOWN_SOURCE = 64ull << 30;

// The allocation bitmap's directory entry (in use), in the root directory.
constexpr std::uint8_t ENTRY_TYPE_BITMAP = 0x81;
// One bit per cluster; 64 MiB covers 2^29 clusters. Clusters past a larger bitmap count as free.
constexpr std::uint64_t MAX_BITMAP_BYTES = 64ull << 20;

const char* const RECOVERY_METHOD = "exFAT Metadata (Directory Entry Set)";

}  // namespace

struct ExFATParser::Walk {
    std::vector<FoundFile>& found;
    std::uint64_t directory_budget;
};

ExFATParser::ExFATParser(RawStream& stream) : stream_(stream) {
    stream_.seek(0);
    const Bytes boot = stream_.read(BOOT_SECTOR_SIZE);
    if (boot.size() < BOOT_SECTOR_SIZE || std::memcmp(boot.data() + 3, "EXFAT   ", 8) != 0) return;
    const unsigned sector_shift = le8(boot, 108);
    const unsigned cluster_shift = le8(boot, 109);
    const std::uint32_t root = le32(boot, 96);
    if (sector_shift < 9 || sector_shift > 12 || cluster_shift > 25 || root < 2) return;
    bytes_per_sector_ = std::int64_t{1} << sector_shift;
    layout_.cluster_size = bytes_per_sector_ << cluster_shift;
    layout_.fat_offset = std::int64_t{le32(boot, 80)} * bytes_per_sector_;
    layout_.heap_offset = std::int64_t{le32(boot, 88)} * bytes_per_sector_;
    root_first_cluster_ = root;
    valid_boot_sector_ = true;
}

std::optional<std::uint32_t> ExFATParser::_fat_next_cluster(std::uint64_t cluster) {
    return next_cluster(stream_, layout_, cluster);
}

Bytes ExFATParser::read_cluster_chain(std::uint64_t start_cluster, std::uint64_t max_clusters) {
    ChainRead how;
    how.max_clusters = max_clusters;
    return read_chain(stream_, layout_, start_cluster, how);
}

bool ExFATParser::cluster_allocated(std::uint64_t cluster) {
    if (!allocation_bitmap_) {
        allocation_bitmap_.emplace();
        ChainRead how;
        how.max_bytes = MAX_EXFAT_DIRECTORY_BYTES;
        const Bytes root = read_chain(stream_, layout_, root_first_cluster_, how);
        for (std::size_t i = 0; i + ENTRY_SIZE <= root.size(); i += ENTRY_SIZE) {
            if (root[i] != ENTRY_TYPE_BITMAP) continue;
            ChainRead bitmap;
            bitmap.max_bytes = std::min(le64(root, i + 24), MAX_BITMAP_BYTES);
            *allocation_bitmap_ = read_chain(stream_, layout_, le32(root, i + 20), bitmap);
            break;
        }
    }
    if (cluster < 2) return true;
    const std::uint64_t bit = cluster - 2;
    return bit / 8 < allocation_bitmap_->size() && ((*allocation_bitmap_)[bit / 8] >> (bit % 8) & 1) != 0;
}

ChainRead ExFATParser::file_chain(std::uint64_t recorded_size, std::uint64_t max_bytes) {
    ChainRead how = file_chain_read(recorded_size, static_cast<std::uint64_t>(layout_.cluster_size));
    how.max_bytes = std::min(max_bytes, recorded_size);
    how.allocated = [this](std::uint64_t cluster) { return cluster_allocated(cluster); };
    return how;
}

std::uint64_t ExFATParser::send_data(std::uint64_t start_cluster, std::int64_t byte_length, bool no_fat_chain,
                                     std::uint64_t limit, const ByteSink& sink) {
    if (start_cluster < 2 || byte_length <= 0) return 0;
    const auto length = static_cast<std::uint64_t>(byte_length);
    const std::uint64_t wanted = std::min(length, limit);
    if (no_fat_chain) return read_range_to(stream_, cluster_to_offset(start_cluster), wanted, sink);
    return walk_chain(stream_, layout_, start_cluster, file_chain(length, wanted), sink);
}

Bytes ExFATParser::read_data(std::uint64_t start_cluster, std::int64_t byte_length, bool no_fat_chain,
                             std::uint64_t limit) {
    Bytes out;
    send_data(start_cluster, byte_length, no_fat_chain, limit, append_to(out));
    return out;
}

Bytes ExFATParser::read_file_data(std::uint64_t start_cluster, std::int64_t byte_length, bool no_fat_chain) {
    return read_data(start_cluster, byte_length, no_fat_chain, std::numeric_limits<std::uint64_t>::max());
}

std::uint64_t ExFATParser::read_file_data_to(std::uint64_t start_cluster, std::int64_t byte_length, bool no_fat_chain,
                                             const ByteSink& sink) {
    return send_data(start_cluster, byte_length, no_fat_chain, std::numeric_limits<std::uint64_t>::max(), sink);
}

std::vector<FoundFile> ExFATParser::scan_all_directories(const std::string& path_prefix, int max_depth) {
    std::vector<FoundFile> found;
    if (!valid_boot_sector_) return found;
    entries_emitted_ = 0;
    const std::optional<std::int64_t> source_size = stream_size(stream_);
    Walk walk{found, source_size ? 2 * static_cast<std::uint64_t>(*source_size) + DIRECTORY_BUDGET_SLACK
                                 : DIRECTORY_BUDGET_UNKNOWN_SOURCE};
    // The root has no Stream Extension entry of its own, so it is always read along the FAT.
    ChainRead how;
    how.max_bytes = MAX_EXFAT_DIRECTORY_BYTES;
    Bytes root = read_chain(stream_, layout_, root_first_cluster_, how);
    walk.directory_budget -= std::min<std::uint64_t>(walk.directory_budget, root.size());
    walk_directory(walk, std::move(root), path_prefix, 0, max_depth, false);
    return found;
}

void ExFATParser::walk_directory(Walk& walk, Bytes dir, const std::string& prefix, int depth, int max_depth,
                                 bool deleted_ancestor) {
    struct Subdirectory {
        std::uint32_t first_cluster;
        std::uint64_t data_length;
        bool no_fat_chain;
        std::string name;
        bool deleted;
    };
    std::vector<Subdirectory> queue;

    std::size_t i = 0;
    while (i + ENTRY_SIZE <= dir.size()) {
        if (entries_emitted_ > MAX_TOTAL_ENTRIES) break;
        const std::uint8_t type = dir[i];
        // Free entries (0x00) do not end the walk: deleted sets may lie beyond them.
        if (type == 0 || (type & TYPE_MASK) != ENTRY_TYPE_FILE) {
            i += ENTRY_SIZE;
            continue;
        }
        const std::size_t secondary_count = dir[i + 1];
        const std::size_t set_size = (secondary_count + 1) * ENTRY_SIZE;
        if (secondary_count < 1 || set_size > dir.size() - i ||
            (dir[i + ENTRY_SIZE] & TYPE_MASK) != ENTRY_TYPE_STREAM_EXT) {
            i += ENTRY_SIZE;
            continue;
        }
        // Only the File entry's in-use bit counts; deleting a set clears all three, but a set
        // whose secondaries were cleared alone is still live.
        const bool deleted = (type & IN_USE) == 0 || deleted_ancestor;
        const bool is_dir = (le16(dir, i + 4) & ATTR_DIRECTORY) != 0;
        const std::uint32_t stamp = le32(dir, i + 12);
        const std::string modified =
            dos_datetime_text(static_cast<std::uint16_t>(stamp >> 16), static_cast<std::uint16_t>(stamp & 0xFFFF));

        const std::size_t stream_ext = i + ENTRY_SIZE;
        const bool no_fat_chain = (dir[stream_ext + 1] & FLAG_NO_FAT_CHAIN) != 0;
        const std::size_t name_length = dir[stream_ext + 3];
        const std::uint32_t first_cluster = le32(dir, stream_ext + 20);
        const std::uint64_t data_length = le64(dir, stream_ext + 24);

        // The name's code units are joined before decoding, so a surrogate pair split across two
        // File Name entries survives.
        Bytes units;
        for (std::size_t k = 2; k <= secondary_count; ++k) {
            const std::size_t at = i + k * ENTRY_SIZE;
            if ((dir[at] & TYPE_MASK) != ENTRY_TYPE_FILE_NAME) break;
            units.insert(units.end(), dir.begin() + static_cast<std::ptrdiff_t>(at + NAME_UNITS_AT),
                         dir.begin() + static_cast<std::ptrdiff_t>(at + ENTRY_SIZE));
        }
        std::string name = utf16le_to_utf8(units);
        if (name_length != 0) name = utf8_prefix(name, name_length);
        name = std::string(trim(std::string_view(name).substr(0, name.find('\0'))));
        i += set_size;
        if (name.empty()) continue;
        ++entries_emitted_;

        FatFamilyEntry entry;
        entry.filename = name;
        entry.path = join_display_path(prefix, name);
        entry.is_dir = is_dir;
        entry.is_deleted = deleted;
        entry.start_cluster = first_cluster;
        entry.byte_offset = first_cluster >= 2 ? cluster_to_offset(first_cluster) : 0;
        entry.modified = modified;
        const auto length = static_cast<std::int64_t>(
            std::min<std::uint64_t>(data_length, std::numeric_limits<std::int64_t>::max()));
        if (is_dir) {
            entry.health = folder_health(deleted);
            if (first_cluster >= 2 && depth < max_depth) {
                queue.push_back({first_cluster, data_length, no_fat_chain, name, deleted});
            }
        } else {
            entry.size = length;
            if (first_cluster >= 2 && length > 0) entry.preview = read_data(first_cluster, length, no_fat_chain, PREVIEW_BYTES);
            entry.health = !deleted                                 ? "Intact"
                           : !entry.preview.empty() || length == 0 ? "100% Recoverable"
                                                                   : "Metadata Only";
        }
        FoundFile record = fat_family_record(entry);
        record["fs_type"] = "exfat";
        record["no_fat_chain"] = no_fat_chain;
        record["recovery_method"] = no_fat_chain ? std::string(RECOVERY_METHOD) + " [Contiguous]" : RECOVERY_METHOD;
        walk.found.push_back(std::move(record));
    }

    Bytes().swap(dir);  // every entry is read; the subfolders need only the queue

    for (const auto& sub : queue) {
        // Past the record limit a walk ends at its first entry, so the read would give nothing.
        if (entries_emitted_ > MAX_TOTAL_ENTRIES || walk.directory_budget == 0) return;
        const std::uint64_t limit = std::min(MAX_EXFAT_DIRECTORY_BYTES, walk.directory_budget);
        Bytes bytes;
        if (sub.no_fat_chain && sub.data_length > 0) {
            bytes = read_at(stream_, cluster_to_offset(sub.first_cluster), std::min(sub.data_length, limit));
        } else {
            ChainRead how = file_chain(sub.data_length, limit);
            if (sub.data_length == 0) how = ChainRead{.max_bytes = limit};  // no size to go by
            bytes = read_chain(stream_, layout_, sub.first_cluster, how);
        }
        walk.directory_budget -= bytes.size();
        walk_directory(walk, std::move(bytes), join_display_path(prefix, sub.name), depth + 1, max_depth, sub.deleted);
    }
}

std::uint64_t read_exfat_file_to(RawStream& stream, std::uint64_t start_cluster, std::int64_t file_size,
                                 bool no_fat_chain, const ByteSink& sink) {
    if (file_size <= 0) return 0;
    std::optional<ExFATParser> parser;
    try {
        parser.emplace(stream);
    } catch (const std::exception&) {
        return 0;
    }
    if (!parser->valid_boot_sector()) return 0;
    return parser->read_file_data_to(start_cluster, file_size, no_fat_chain, sink);
}

Bytes read_full_exfat_file(RawStream& stream, std::uint64_t start_cluster, std::int64_t file_size, bool no_fat_chain) {
    Bytes out;
    read_exfat_file_to(stream, start_cluster, file_size, no_fat_chain, append_to(out));
    return out;
}

Bytes read_full_exfat_file(const std::string& source_path, std::uint64_t start_cluster, std::int64_t file_size,
                           bool no_fat_chain) {
    try {
        auto stream = open_raw_stream(source_path);
        return read_full_exfat_file(*stream, start_cluster, file_size, no_fat_chain);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace ravlen
