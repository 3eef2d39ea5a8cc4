#include "fat_parser/fat_parser.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "core/text.h"
#include "fat_family/fs_util.h"
#include "io/raw_stream.h"

namespace ravlen {
namespace {

constexpr std::size_t ENTRY_SIZE = 32;
constexpr std::uint8_t ENTRY_FREE = 0x00;
constexpr std::uint8_t ENTRY_DELETED = 0xE5;
constexpr std::uint8_t ATTR_LFN = 0x0F;
constexpr std::uint8_t ATTR_VOLUME_LABEL = 0x08;
constexpr std::uint8_t ATTR_DIRECTORY = 0x10;
// Byte 12 of a short entry: show the name part, the extension, in lower case. Systems store a
// name such as "readme.txt" this way instead of writing long-name entries for it.
constexpr std::uint8_t CASE_LOWER_BASE = 0x08;
constexpr std::uint8_t CASE_LOWER_EXT = 0x10;
// Below this many clusters a FAT12/16 volume is FAT12.
constexpr std::int64_t FAT12_CLUSTER_LIMIT = 4085;
// A long name has at most 255 characters: 20 entries of 13. Longer runs of name entries are
// corrupt; only the 20 nearest the short entry (the start of the name) are kept, so one name
// cannot grow with the directory.
constexpr std::size_t MAX_LFN_PARTS = 20;

// A preview passes over at most this many clusters of other files while it goes on past a
// cleared chain; recovery allows many more. Each costs a table lookup, and a corrupt volume can
// have a great many deleted entries.
constexpr std::uint64_t PREVIEW_PASSED_OVER = 64;

const char* const RECOVERY_METHOD = "FAT Metadata (LFN Reconstructed)";
const char* const FROM_DELETED_PARENT = " [Recovered From Deleted Parent Folder]";

bool is_power_of_two(std::int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Decodes one code point of UTF-8 text; advances `i`. A byte that starts no well-formed
// sequence stands for itself.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    char32_t cp = 0;
    const std::size_t length = decode_utf8(s, i, cp);
    if (length == 0) return static_cast<unsigned char>(s[i++]);
    i += length;
    return cp;
}

// White space as Unicode defines it for names (tabs, line breaks, the Latin-1 and wide spaces).
bool is_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// True when every character of `text` is white space or one of `also`.
bool only_space_or(std::string_view text, char also) {
    for (std::size_t i = 0; i < text.size();) {
        const std::uint32_t cp = next_code_point(text, i);
        if (!is_space(cp) && cp != static_cast<unsigned char>(also)) return false;
    }
    return true;
}

// ISO 8859-1 bytes as UTF-8, with surrounding white space removed.
std::string latin1_trimmed(ByteView bytes) {
    std::size_t first = 0, last = bytes.size();
    while (first < last && is_space(bytes[first])) ++first;
    while (last > first && is_space(bytes[last - 1])) --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// Short names hold upper-case letters; the case flags turn the ASCII ones to lower case.
void lower_ascii(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

// The 8.3 name of a short entry, in the case its flags ask for; a deleted entry's lost first
// character shows as "_".
std::string short_name(ByteView entry) {
    std::string name = entry[0] == ENTRY_DELETED ? "_" + latin1_trimmed(entry.subspan(1, 7))
                                                 : latin1_trimmed(entry.subspan(0, 8));
    std::string ext = latin1_trimmed(entry.subspan(8, 3));
    if (entry[12] & CASE_LOWER_BASE) lower_ascii(name);
    if (entry[12] & CASE_LOWER_EXT) lower_ascii(ext);
    return ext.empty() ? name : name + "." + ext;
}

// The thirteen characters of a long-name entry, cut at the first U+0000 and then at U+FFFF.
std::string lfn_part(ByteView entry) {
    Bytes units;
    units.reserve(26);
    for (auto [from, to] : {std::pair{1, 11}, std::pair{14, 26}, std::pair{28, 32}})
        units.insert(units.end(), entry.begin() + from, entry.begin() + to);
    for (std::uint16_t stop : {std::uint16_t{0x0000}, std::uint16_t{0xFFFF}}) {
        for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
            if (le16(units, i) == stop) {
                units.resize(i);
                break;
            }
        }
    }
    return utf16le_to_utf8(units);
}

// "." and "..", and names with nothing but underscores and blanks, are no files of their own.
bool is_nameless(const std::string& name) { return name == "." || name == ".." || only_space_or(name, '_'); }

}  // namespace

FATParser::FATParser(RawStream& stream) : stream_(stream) { parse_boot_sector(); }

void FATParser::parse_boot_sector() {
    stream_.seek(0);
    const Bytes boot = stream_.read(512);
    if (boot.size() < 512) {
        geo_.fat_type = "unreadable";
        return;
    }
    if (std::equal(boot.begin() + 3, boot.begin() + 11, "EXFAT   ")) {
        geo_.fat_type = "exfat";
        return;
    }

    const std::int64_t bps = le16(boot, 11);
    if (bps == 512 || bps == 1024 || bps == 2048 || bps == 4096) geo_.bytes_per_sector = bps;
    if (is_power_of_two(le8(boot, 13))) geo_.sectors_per_cluster = le8(boot, 13);
    if (le16(boot, 14) > 0) geo_.reserved_sectors = le16(boot, 14);
    if (le8(boot, 16) > 0) geo_.fats_count = le8(boot, 16);

    const std::int64_t fat_size_16 = le16(boot, 22);
    const std::int64_t fat_size_32 = le32(boot, 36);
    std::int64_t root_dir_sectors = 0;
    if (fat_size_16 == 0 && fat_size_32 > 0) {
        geo_.fat_type = "fat32";
        geo_.is_fat32 = true;
        geo_.fat_size_sectors = fat_size_32;
        geo_.root_dir_first_cluster = le32(boot, 44) == 0 ? 2 : le32(boot, 44);
        geo_.root_dir_size_bytes = 0;
    } else {
        geo_.is_fat32 = false;
        geo_.fat_size_sectors = fat_size_16;
        geo_.root_dir_size_bytes = std::int64_t{le16(boot, 17)} * 32;
        const std::int64_t total = le16(boot, 19) != 0 ? le16(boot, 19) : le32(boot, 32);
        root_dir_sectors = (geo_.root_dir_size_bytes + geo_.bytes_per_sector - 1) / geo_.bytes_per_sector;
        const std::int64_t meta = geo_.reserved_sectors + geo_.fats_count * geo_.fat_size_sectors + root_dir_sectors;
        const std::int64_t clusters = std::max<std::int64_t>(0, total - meta) / geo_.sectors_per_cluster;
        geo_.fat_type = clusters < FAT12_CLUSTER_LIMIT ? "fat12" : "fat16";
    }

    geo_.fat_start_offset = geo_.reserved_sectors * geo_.bytes_per_sector;
    geo_.root_dir_sector_offset =
        geo_.fat_start_offset + geo_.fats_count * geo_.fat_size_sectors * geo_.bytes_per_sector;
    geo_.cluster_heap_offset = geo_.root_dir_sector_offset + root_dir_sectors * geo_.bytes_per_sector;

    layout_.width = geo_.fat_type == "fat12" ? FatWidth::fat12 : geo_.fat_type == "fat16" ? FatWidth::fat16 : FatWidth::fat32;
    layout_.fat_offset = geo_.fat_start_offset;
    layout_.heap_offset = geo_.cluster_heap_offset;
    layout_.cluster_size = geo_.sectors_per_cluster * geo_.bytes_per_sector;
    has_fat_ = true;
}

std::uint64_t FATParser::walk_chain_of(std::uint64_t start_cluster, ChainRead how, const ByteSink& sink) {
    if (!has_fat_) {
        // Without a FAT of a known kind there is no next cluster: the first one is all there is.
        how.max_clusters = std::min<std::uint64_t>(how.max_clusters, 1);
        how.recorded_size = 0;
    }
    return walk_chain(stream_, layout_, start_cluster, how, sink);
}

Bytes FATParser::read_chain_of(std::uint64_t start_cluster, ChainRead how) {
    Bytes out;
    walk_chain_of(start_cluster, std::move(how), append_to(out));
    return out;
}

Bytes FATParser::read_cluster_chain(std::uint64_t start_cluster, std::uint64_t max_clusters) {
    return read_chain_of(start_cluster, {.max_clusters = max_clusters});
}

Bytes FATParser::read_file_data(std::uint64_t start_cluster, std::uint64_t file_size, std::uint64_t max_bytes) {
    return read_chain_of(start_cluster, file_read(file_size, max_bytes, MAX_CLUSTERS_PASSED_OVER));
}

std::uint64_t FATParser::read_file_data_to(std::uint64_t start_cluster, std::uint64_t file_size, const ByteSink& sink) {
    return walk_chain_of(start_cluster, file_read(file_size, file_size, MAX_CLUSTERS_PASSED_OVER), sink);
}

ChainRead FATParser::file_read(std::uint64_t file_size, std::uint64_t max_bytes, std::uint64_t max_passed_over) {
    ChainRead how = file_chain_read(file_size, static_cast<std::uint64_t>(std::max<std::int64_t>(layout_.cluster_size, 0)));
    how.max_bytes = std::min(max_bytes, file_size);
    // Going on past a cleared chain, clusters that the table gives to some other file are not
    // this file's: its data went on after them when it was written.
    how.pass_over_linked = true;
    how.max_passed_over = max_passed_over;
    return how;
}

Bytes FATParser::read_directory_chain(std::uint64_t first_cluster, bool live, ClusterClaims& claims) {
    // In a sound volume no two directories share a cluster. A live directory stops at a cluster
    // that another live directory already holds; a deleted one (whose chain was freed and may
    // have been reused) stops at any cluster already read as a directory. So every cluster is
    // read at most twice as directory content, however the entries of a corrupt volume point.
    ChainRead how{.max_bytes = MAX_DIRECTORY_BYTES};
    how.admit = [&claims, live](std::uint64_t cluster) {
        auto [it, fresh] = claims.try_emplace(cluster, live);
        if (fresh) return true;
        if (live && !it->second) {
            it->second = true;
            return true;
        }
        return false;
    };
    return read_chain_of(first_cluster, how);
}

std::vector<FoundFile> FATParser::scan_all_directories(const std::string& path_prefix, int max_depth) {
    std::vector<FoundFile> out;
    if (!has_fat_) return out;
    entries_emitted_ = 0;
    std::unordered_set<std::uint64_t> entered;
    ClusterClaims claims;
    Walk walk{out, entered, claims, max_depth};
    Bytes root;
    if (geo_.is_fat32) {
        root = read_directory_chain(static_cast<std::uint64_t>(geo_.root_dir_first_cluster), true, claims);
    } else {
        stream_.seek(geo_.root_dir_sector_offset);
        root = stream_.read(geo_.root_dir_size_bytes);
    }
    scan_directory_recursive(std::move(root), path_prefix, 0, false, walk);
    return out;
}

std::vector<FoundFile> FATParser::scan_directory_sector(ByteView sector_data, const std::string& path_prefix) {
    std::vector<FoundFile> out;
    std::unordered_set<std::uint64_t> entered;
    ClusterClaims claims;
    Walk walk{out, entered, claims, MAX_RECURSION_DEPTH};
    scan_directory_recursive(Bytes(sector_data.begin(), sector_data.end()), path_prefix, MAX_RECURSION_DEPTH, false,
                             walk);
    return out;
}

void FATParser::scan_directory_recursive(Bytes directory, const std::string& path_prefix, int depth,
                                         bool deleted_ancestor, Walk& walk) {
    struct Subdirectory {
        std::uint64_t first_cluster;
        std::string name;
        bool deleted;
    };
    std::vector<Subdirectory> subdirectories;
    std::vector<std::string> lfn_parts;  // in the order met: the end of the name first

    for (std::size_t at = 0; at + ENTRY_SIZE <= directory.size(); at += ENTRY_SIZE) {
        if (entries_emitted_ > MAX_TOTAL_ENTRIES) break;
        const ByteView entry = ByteView(directory).subspan(at, ENTRY_SIZE);
        if (entry[0] == ENTRY_FREE) {
            // A free slot ends a half-written long name, not the directory: entries after it
            // are read too.
            lfn_parts.clear();
            continue;
        }
        const bool own_deleted_mark = entry[0] == ENTRY_DELETED;
        const bool deleted = own_deleted_mark || deleted_ancestor;
        const std::uint8_t attributes = entry[11];
        if (attributes == ATTR_LFN) {
            // Sequence numbers and checksums are not trusted: a deleted long name has lost its
            // first sequence byte, and the parts in order are all that is needed.
            std::string part = lfn_part(entry);
            if (!only_space_or(part, ' ')) {
                if (lfn_parts.size() == MAX_LFN_PARTS) lfn_parts.erase(lfn_parts.begin());
                lfn_parts.push_back(std::move(part));
            }
            continue;
        }
        if (attributes & ATTR_VOLUME_LABEL) {
            lfn_parts.clear();
            continue;
        }
        const bool is_dir = (attributes & ATTR_DIRECTORY) != 0;

        std::string name;
        if (!lfn_parts.empty()) {
            for (auto it = lfn_parts.rbegin(); it != lfn_parts.rend(); ++it) name += *it;
            lfn_parts.clear();
        } else {
            name = short_name(entry);
        }
        if (is_nameless(name)) continue;

        const std::uint64_t first_cluster =
            (geo_.is_fat32 ? std::uint64_t{le16(entry, 20)} << 16 : 0) | le16(entry, 26);
        const std::uint32_t size = le32(entry, 28);

        FatFamilyEntry record;
        record.filename = name;
        record.path = join_display_path(path_prefix, name);
        record.size = is_dir ? 0 : size;
        record.is_dir = is_dir;
        record.is_deleted = deleted;
        record.start_cluster = static_cast<std::int64_t>(first_cluster);
        record.byte_offset = first_cluster >= 2 ? cluster_to_offset(first_cluster) : 0;
        record.modified = dos_datetime_text(le16(entry, 24), le16(entry, 22));
        if (is_dir) {
            record.health = folder_health(deleted);
            if (first_cluster >= 2 && depth < walk.max_depth) subdirectories.push_back({first_cluster, name, deleted});
        } else {
            record.health = !deleted ? "Intact" : size > 0 ? "100% Recoverable" : "Metadata Only";
            if (first_cluster >= 2 && size > 0)
                record.preview = read_chain_of(first_cluster, file_read(size, PREVIEW_BYTES, PREVIEW_PASSED_OVER));
        }
        FoundFile found = fat_family_record(record);
        found["recovery_method"] =
            std::string(RECOVERY_METHOD) + (deleted_ancestor && !own_deleted_mark ? FROM_DELETED_PARENT : "");
        walk.out.push_back(std::move(found));
        ++entries_emitted_;
    }

    directory = Bytes();  // this level's entries are done with; keep only one level's bytes alive
    for (const Subdirectory& sub : subdirectories) {
        // Past the record limit a subdirectory's walk would stop at its first entry: skip the read.
        if (entries_emitted_ > MAX_TOTAL_ENTRIES) break;
        if (!walk.entered.insert(sub.first_cluster).second) continue;
        const bool deleted = deleted_ancestor || sub.deleted;
        Bytes content = read_directory_chain(sub.first_cluster, !deleted, walk.claims);
        if (content.empty()) continue;
        scan_directory_recursive(std::move(content), join_display_path(path_prefix, sub.name), depth + 1, deleted,
                                 walk);
    }
}

std::uint64_t read_fat_file_to(RawStream& stream, std::uint64_t start_cluster, std::int64_t file_size,
                               const ByteSink& sink) {
    if (file_size <= 0) return 0;
    std::optional<FATParser> parser;
    try {
        parser.emplace(stream);
    } catch (const std::exception&) {
        return 0;
    }
    return parser->read_file_data_to(start_cluster, static_cast<std::uint64_t>(file_size), sink);
}

Bytes read_full_fat_file(RawStream& stream, std::uint64_t start_cluster, std::int64_t file_size) {
    Bytes out;
    read_fat_file_to(stream, start_cluster, file_size, append_to(out));
    return out;
}

Bytes read_full_fat_file(const std::string& source_path, std::uint64_t start_cluster, std::int64_t file_size) {
    try {
        std::unique_ptr<RawStream> stream = open_raw_stream(source_path);
        return read_full_fat_file(*stream, start_cluster, file_size);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace ravlen
