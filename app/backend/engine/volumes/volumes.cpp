/*
 * Works out which volumes a disk holds and where each lies. discover_volumes reads the sector at
 * offset 0, follows a GPT or MBR table into a VolumeMap or falls back to one volume for the whole
 * disk, then reads each volume's first sector to name its filesystem. LostVolumeFinder is built
 * from such a map and, given chunks of the disk, looks for boot sectors outside the ranges already
 * covered. Both rely on classify_boot_sector, which checks the geometry fields and not just a
 * name. Damage found in a table becomes a notice in the map, beside whatever entries could be
 * read.
 */
#include "volumes/volumes.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <limits>
#include <set>

#include <boost/crc.hpp>

namespace ravlen {
namespace {

constexpr std::int64_t MBR_SECTOR = 512;
constexpr std::size_t MBR_ENTRIES_AT = 446;
constexpr std::size_t MBR_ENTRY_SIZE = 16;
constexpr std::uint8_t TYPE_EMPTY = 0x00;
constexpr std::uint8_t TYPE_GPT_PROTECTIVE = 0xEE;
constexpr std::array<std::uint8_t, 3> EXTENDED_TYPES = {0x05, 0x0F, 0x85};
constexpr std::array<std::uint8_t, 8> GPT_SIGNATURE = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr std::uint32_t GPT_MIN_HEADER = 92;
constexpr std::uint32_t GPT_MIN_ENTRY = 128;

bool has_boot_signature(ByteView sector) { return le16(sector, 510) == 0xAA55; }

bool is_extended(std::uint8_t type) {
    return std::find(EXTENDED_TYPES.begin(), EXTENDED_TYPES.end(), type) != EXTENDED_TYPES.end();
}

bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool text_at(ByteView data, std::size_t at, std::string_view text) {
    // Compares with the space left rather than with at + size, which could wrap.
    if (at > data.size() || text.size() > data.size() - at) return false;
    return std::equal(text.begin(), text.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
}

// Bytes of `count` units of `unit` bytes, or nothing when the product leaves 63 bits.
std::optional<std::int64_t> bytes_of_units(std::uint64_t count, std::uint64_t unit) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (unit != 0 && count > max / unit) return std::nullopt;
    return static_cast<std::int64_t>(count * unit);
}

std::optional<BootSector> classify_exfat(ByteView s) {
    const std::uint8_t bps_shift = le8(s, 108);
    const std::uint8_t spc_shift = le8(s, 109);
    // Shifts 9 to 12 mean sectors of 512 to 4096 bytes. The two shifts together may reach 25, a
    // cluster of 32 MB. Byte 110 is the number of allocation tables.
    if (bps_shift < 9 || bps_shift > 12 || spc_shift > 25 - bps_shift || le8(s, 110) == 0) return std::nullopt;
    const auto length = bytes_of_units(le64(s, 72), std::uint64_t{1} << bps_shift);
    if (!length || *length == 0) return std::nullopt;
    return BootSector{"exFAT", *length};
}

std::optional<BootSector> classify_ntfs(ByteView s) {
    const std::uint16_t bps = le16(s, 11);
    if (bps < 512 || bps > 4096 || !is_power_of_two(bps) || le8(s, 13) == 0) return std::nullopt;
    // The sector count leaves out the backup boot sector, which is the volume's last.
    const std::uint64_t sectors = le64(s, 40);
    // The largest value is refused because adding one for the backup sector would wrap to 0. A
    // count of 2047 with 512-byte sectors gives 2048 * 512 = 1,048,576 bytes.
    if (sectors == 0 || sectors == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    const auto length = bytes_of_units(sectors + 1, bps);
    if (!length) return std::nullopt;
    return BootSector{"NTFS", *length};
}

std::optional<BootSector> classify_fat(ByteView s) {
    // Nothing here matches a name, so the jump opcode and the plausibility of each field have to
    // keep other sectors that end in the boot signature from passing as FAT.
    const std::uint8_t jump = le8(s, 0);
    if (jump != 0xEB && jump != 0xE9) return std::nullopt;
    const std::uint16_t bps = le16(s, 11);
    const std::uint8_t spc = le8(s, 13);
    const std::uint16_t reserved = le16(s, 14);
    const std::uint8_t fats = le8(s, 16);
    const std::uint16_t root_entries = le16(s, 17);
    const std::uint8_t media = le8(s, 21);
    if (bps < 512 || bps > 4096 || !is_power_of_two(bps) || !is_power_of_two(spc) || reserved == 0 || fats == 0 ||
        fats > 4 || (media != 0xF0 && media < 0xF8)) {
        return std::nullopt;
    }
    // A 16-bit field of 0 means that the value is in the 32-bit field; the table size follows the
    // same rule.
    const std::uint64_t total = le16(s, 19) != 0 ? le16(s, 19) : le32(s, 32);
    const std::uint64_t fat_size = le16(s, 22) != 0 ? le16(s, 22) : le32(s, 36);
    if (total == 0 || fat_size == 0) return std::nullopt;
    // Directory entries take 32 bytes each, rounded up to whole sectors. A 1.44 MB floppy has 224
    // of them, so 14 sectors; with 1 reserved sector and 2 tables of 9, meta is 33, and 2880 - 33
    // leaves 2847 clusters of one sector, hence FAT12.
    const std::uint64_t root_sectors = (std::uint64_t{root_entries} * 32 + bps - 1) / bps;
    const std::uint64_t meta = reserved + fats * fat_size + root_sectors;
    // Without this test the unsigned subtraction below could wrap and give a huge cluster count.
    if (meta >= total) return std::nullopt;
    const std::uint64_t clusters = (total - meta) / spc;
    // Only FAT32 keeps its table size in the 32-bit field; FAT12 and FAT16 part by cluster count.
    const char* name = le16(s, 22) == 0 ? "FAT32" : clusters < 4085 ? "FAT12" : "FAT16";
    return BootSector{name, static_cast<std::int64_t>(total * bps)};
}

struct Reader {
    RawStream& stream;
    // Seeks on each call, so reads may come in any order, but the stream is left where the read
    // ended. Fewer than `n` bytes can come back, so callers that need them all compare the size.
    Bytes at(std::int64_t offset, std::int64_t n) {
        stream.seek(offset);
        return read_up_to(stream, n);
    }
};

std::string partition_text(const Volume& v) { return "partition " + std::to_string(v.number); }

// Keeps `v` inside the disk: a start past the end drops it, an end past it is clipped. Both
// with a notice.
bool fit_to_disk(Volume& v, std::optional<std::int64_t> disk_size, std::vector<std::string>& notices) {
    if (!disk_size) return true;
    if (v.offset >= *disk_size) {
        notices.push_back("Partition table notice: " + partition_text(v) + " starts past the end of the disk; skipped");
        return false;
    }
    // The offset is below the disk size here, so the difference is positive. On a disk of 1000
    // bytes, an offset of 600 clips a length of 500 to 400. The notice is built before the
    // assignment because it quotes the old length.
    if (v.length > *disk_size - v.offset) {
        notices.push_back("Partition table notice: " + partition_text(v) + " runs past the end of the disk; clipped from " +
                          short_size(v.length) + " to " + short_size(*disk_size - v.offset));
        v.length = *disk_size - v.offset;
    }
    return true;
}

std::uint32_t crc32_of(ByteView data) {
    boost::crc_32_type crc;
    crc.process_bytes(data.data(), data.size());
    return crc.checksum();
}

struct GptHeader {
    std::uint64_t entries_lba = 0;
    std::uint32_t entry_count = 0;
    std::uint32_t entry_size = 0;
    Bytes entries;
};

// The GPT header at `lba` with its entry array, both checked; nothing (and a notice) when
// either is damaged.
std::optional<GptHeader> read_gpt_header(Reader& in, std::uint64_t lba, std::int64_t sector_size,
                                         std::optional<std::int64_t> disk_size, const std::string& which,
                                         std::vector<std::string>& notices) {
    const auto fail = [&](const std::string& why) -> std::optional<GptHeader> {
        notices.push_back("GPT notice: the " + which + " header " + why);
        return std::nullopt;
    };
    const auto at = bytes_of_units(lba, static_cast<std::uint64_t>(sector_size));
    if (!at) return fail("lies past the end of the disk");
    Bytes sector = in.at(*at, sector_size);
    if (static_cast<std::int64_t>(sector.size()) < sector_size) return fail("could not be read");
    if (!std::equal(GPT_SIGNATURE.begin(), GPT_SIGNATURE.end(), sector.begin())) return fail("has no GPT signature");
    const std::uint32_t header_size = le32(sector, 12);
    if (header_size < GPT_MIN_HEADER || header_size > sector.size()) return fail("has an impossible size");
    const std::uint32_t stored_crc = le32(sector, 16);
    Bytes header(sector.begin(), sector.begin() + header_size);
    // The stored CRC was computed with its own field set to zero, so the copy has to be brought to
    // that state before it is summed.
    std::fill(header.begin() + 16, header.begin() + 20, 0);
    if (crc32_of(header) != stored_crc) return fail("fails its CRC32 check");

    GptHeader h;
    h.entries_lba = le64(sector, 72);
    h.entry_count = le32(sector, 80);
    h.entry_size = le32(sector, 84);
    if (h.entry_size < GPT_MIN_ENTRY || h.entry_size % 8 != 0) return fail("gives an impossible entry size");
    // Widening to 64 bits first keeps the product of two 32-bit values from wrapping. The limit is
    // tested before the array is read, so a wild count never sizes a read. The common 128 entries
    // of 128 bytes make 16,384.
    const std::uint64_t array_bytes = std::uint64_t{h.entry_count} * h.entry_size;
    if (array_bytes > MAX_GPT_ARRAY_BYTES) {
        return fail("declares " + std::to_string(h.entry_count) + " entries, more than a partition table holds");
    }
    const auto array_at = bytes_of_units(h.entries_lba, static_cast<std::uint64_t>(sector_size));
    if (!array_at || (disk_size && *array_at + static_cast<std::int64_t>(array_bytes) > *disk_size)) {
        return fail("places its entries past the end of the disk");
    }
    h.entries = in.at(*array_at, static_cast<std::int64_t>(array_bytes));
    if (h.entries.size() != array_bytes) return fail("has an entry array that could not be read");
    if (crc32_of(h.entries) != le32(sector, 88)) return fail("has an entry array that fails its CRC32 check");
    return h;
}

std::optional<std::int64_t> gpt_sector_size(Reader& in) {
    // The header sits in sector 1, so its byte offset equals the sector size: a signature at 512
    // or at 4096 tells which size the disk uses.
    for (const std::int64_t size : {std::int64_t{512}, std::int64_t{4096}}) {
        const Bytes sig = in.at(size, 8);
        if (sig.size() == 8 && std::equal(GPT_SIGNATURE.begin(), GPT_SIGNATURE.end(), sig.begin())) return size;
    }
    return std::nullopt;
}

void read_gpt(Reader& in, std::optional<std::int64_t> disk_size, VolumeMap& map) {
    // Set before anything is read, so a GPT with no usable header still counts as a GPT and
    // discover_volumes adds no whole-disk volume.
    map.scheme = "gpt";
    const std::int64_t sector_size = gpt_sector_size(in).value_or(512);
    std::optional<GptHeader> header = read_gpt_header(in, 1, sector_size, disk_size, "primary", map.notices);
    // The backup lies in the disk's last sector, so it can be sought only when the disk size is
    // known. A size of 1,048,576 bytes in sectors of 512 puts it at sector 2047.
    if (!header && disk_size && *disk_size >= 2 * sector_size) {
        const auto last = static_cast<std::uint64_t>(*disk_size / sector_size - 1);
        header = read_gpt_header(in, last, sector_size, disk_size, "backup", map.notices);
        if (header) map.notices.push_back("GPT notice: partitions read from the backup header");
    }
    if (!header) {
        map.notices.push_back("GPT notice: no usable GPT header; the partitions could not be listed");
        return;
    }
    for (std::uint32_t i = 0; i < header->entry_count; ++i) {
        const ByteView entry = ByteView(header->entries).subspan(std::size_t{i} * header->entry_size, header->entry_size);
        // An all-zero type GUID marks an unused slot. Numbers come from the slot index, so skipped
        // slots leave gaps instead of renumbering later partitions.
        if (std::all_of(entry.begin(), entry.begin() + 16, [](std::uint8_t b) { return b == 0; })) continue;
        Volume v;
        v.source = "gpt";
        v.number = static_cast<int>(i) + 1;
        const std::uint64_t first = le64(entry, 32);
        const std::uint64_t last = le64(entry, 40);
        const auto offset = bytes_of_units(first, static_cast<std::uint64_t>(sector_size));
        // `last` is inclusive: 2048 to 4095 is 2048 sectors. When it lies before `first` the
        // unsigned result wraps, and the check below drops the entry before the length is used.
        const auto length = bytes_of_units(last - first + 1, static_cast<std::uint64_t>(sector_size));
        if (last < first || !offset || !length) {
            map.notices.push_back("GPT notice: " + partition_text(v) + " has an impossible extent; skipped");
            continue;
        }
        v.offset = *offset;
        v.length = *length;
        if (fit_to_disk(v, disk_size, map.notices)) map.volumes.push_back(v);
    }
}

struct MbrEntry {
    std::uint8_t type = 0;
    std::uint64_t start = 0;  // sectors
    std::uint64_t count = 0;
};

MbrEntry mbr_entry(ByteView sector, int index) {
    const std::size_t at = MBR_ENTRIES_AT + static_cast<std::size_t>(index) * MBR_ENTRY_SIZE;
    return {le8(sector, at + 4), le32(sector, at + 8), le32(sector, at + 12)};
}

// A sector is a partition table when it ends in the boot signature and every entry's status
// byte is 0x00 or 0x80 (what a boot sector's code at that place seldom is).
bool is_mbr(ByteView sector) {
    if (!has_boot_signature(sector)) return false;
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t status = le8(sector, MBR_ENTRIES_AT + static_cast<std::size_t>(i) * MBR_ENTRY_SIZE);
        if (status != 0x00 && status != 0x80) return false;
        any = any || mbr_entry(sector, i).type != TYPE_EMPTY;
    }
    return any;
}

// `base_lba` is 0 for the four primary slots and the extended boot record's own address for a
// logical partition.
Volume mbr_volume(const MbrEntry& e, std::uint64_t base_lba, int number) {
    Volume v;
    v.source = "mbr";
    v.number = number;
    v.offset = static_cast<std::int64_t>((base_lba + e.start) * MBR_SECTOR);
    v.length = static_cast<std::int64_t>(e.count * MBR_SECTOR);
    return v;
}

// Walks the chain of extended boot records. Each names one logical partition (relative to
// itself) and the next record (relative to the extended partition's start); the walk stops at
// a record it has seen before, one outside the extended partition, or an unreadable one.
void read_logical(Reader& in, const MbrEntry& extended, std::optional<std::int64_t> disk_size, VolumeMap& map) {
    std::set<std::uint64_t> seen;
    std::uint64_t next = 0;
    // Logical partitions are numbered from 5, after the four primary slots. A record with an empty
    // first entry still uses up its number.
    for (int number = 5; number < 5 + MAX_LOGICAL_PARTITIONS; ++number) {
        // `next` counts from the extended partition's start, not from the previous record. With
        // that start at 2048 and a link of 10000, the next record is at 12048, and a logical start
        // of 63 in it means sector 12111.
        const std::uint64_t lba = extended.start + next;
        if (!seen.insert(lba).second) {
            map.notices.push_back("Partition table notice: the chain of logical partitions loops back on itself; stopped after " +
                                  std::to_string(number - 5) + " partitions");
            return;
        }
        if (next >= extended.count || (disk_size && static_cast<std::int64_t>(lba * MBR_SECTOR) >= *disk_size)) {
            map.notices.push_back("Partition table notice: an extended boot record lies outside its extended partition; "
                                  "the logical partitions after it are not listed");
            return;
        }
        const Bytes sector = in.at(static_cast<std::int64_t>(lba * MBR_SECTOR), MBR_SECTOR);
        if (!has_boot_signature(sector)) {
            map.notices.push_back("Partition table notice: an extended boot record is damaged; the logical partitions "
                                  "after it are not listed");
            return;
        }
        const MbrEntry logical = mbr_entry(sector, 0);
        if (logical.type != TYPE_EMPTY && logical.count > 0) {
            Volume v = mbr_volume(logical, lba, number);
            if (fit_to_disk(v, disk_size, map.notices)) map.volumes.push_back(v);
        }
        const MbrEntry link = mbr_entry(sector, 1);
        // The normal end of the chain, so there is no notice. A link of 0 would only lead back to
        // the first record.
        if (!is_extended(link.type) || link.start == 0) return;
        next = link.start;
    }
    map.notices.push_back("Partition table notice: more than " + std::to_string(MAX_LOGICAL_PARTITIONS) +
                          " logical partitions; the rest are not listed");
}

void read_mbr(Reader& in, ByteView sector, std::optional<std::int64_t> disk_size, VolumeMap& map) {
    map.scheme = "mbr";
    bool extended_seen = false;
    for (int i = 0; i < 4; ++i) {
        const MbrEntry e = mbr_entry(sector, i);
        if (e.type == TYPE_EMPTY || e.count == 0) continue;
        if (is_extended(e.type)) {
            if (extended_seen) {
                map.notices.push_back("Partition table notice: a second extended partition is ignored");
                continue;
            }
            extended_seen = true;
            // The logical partitions are added at this point, so in map.volumes they can stand
            // before primary ones from later slots.
            read_logical(in, e, disk_size, map);
            continue;
        }
        Volume v = mbr_volume(e, 0, i + 1);
        if (fit_to_disk(v, disk_size, map.notices)) map.volumes.push_back(v);
    }
}

void read_table(Reader& in, std::optional<std::int64_t> disk_size, VolumeMap& map) {
    const Bytes sector = in.at(0, MBR_SECTOR);
    // One 0xEE entry in any of the four slots is enough, even beside ordinary ones; the GPT is
    // then read instead of the MBR.
    const bool protective = is_mbr(sector) && [&] {
        for (int i = 0; i < 4; ++i) {
            if (mbr_entry(sector, i).type == TYPE_GPT_PROTECTIVE) return true;
        }
        return false;
    }();
    // A filesystem's boot sector at offset 0 means no table at all, whatever its code bytes hold.
    if (!protective && classify_boot_sector(sector)) return;
    // A GPT signature also counts when sector 0 is no partition table. If neither branch is taken
    // the scheme keeps its initial value, which is how discover_volumes tells that there was no
    // table.
    if (protective || (!is_mbr(sector) && gpt_sector_size(in))) {
        read_gpt(in, disk_size, map);
    } else if (is_mbr(sector)) {
        read_mbr(in, sector, disk_size, map);
    }
}

// Where the volume of a boot sector found at `at` starts: there, or, when the sector is a
// backup, that many sectors before it. Told apart by what must lie at a fixed place from the
// volume's start: the allocation table's first entry (FAT, exFAT) or an MFT record (NTFS).
std::optional<std::int64_t> lost_volume_start(Reader& in, std::int64_t at, ByteView s, const BootSector& boot) {
    const auto bytes_at = [&](std::int64_t offset, std::int64_t n) -> Bytes {
        // A negative offset or a failed read gives no bytes, so that start fails its marker test
        // and the next one is still tried.
        if (offset < 0) return {};
        try {
            return in.at(offset, n);
        } catch (const std::exception&) {
            return {};
        }
    };
    std::vector<std::int64_t> starts{at};
    const auto bps = static_cast<std::int64_t>(le16(s, 11));
    const auto table_marker = [&](std::int64_t start) {
        if (boot.filesystem == "exFAT") {
            const std::int64_t exfat_bps = std::int64_t{1} << le8(s, 108);
            const Bytes first = bytes_at(start + static_cast<std::int64_t>(le32(s, 80)) * exfat_bps, 4);
            return first.size() == 4 && le32(first, 0) == 0xFFFFFFF8;
        }
        if (boot.filesystem == "NTFS") {
            const std::int64_t cluster = bps * le8(s, 13);
            const auto mft = static_cast<std::int64_t>(le64(s, 48));
            // Keeps mft * cluster below half the 63-bit range, which leaves room to add the start.
            // A cluster number with its top bit set has turned negative in the cast and falls to
            // the first test.
            if (mft <= 0 || mft > std::numeric_limits<std::int64_t>::max() / 2 / std::max<std::int64_t>(cluster, 1)) return false;
            const Bytes first = bytes_at(start + mft * cluster, 4);
            return text_at(first, 0, "FILE");
        }
        // The first allocation table follows the reserved sectors, and its first entry repeats the
        // media byte, followed by 0xFF.
        const Bytes first = bytes_at(start + static_cast<std::int64_t>(le16(s, 14)) * bps, 2);
        return first.size() == 2 && first[0] == le8(s, 21) && first[1] == 0xFF;
    };
    // Each second candidate follows from where the format keeps its backup: exFAT 12 sectors after
    // the start, NTFS in the volume's last sector, FAT32 at the sector named at byte 50. An NTFS
    // volume of 1,048,576 bytes with 512-byte sectors has its backup 1,048,064 bytes in, so the
    // start is at + 512 - 1,048,576.
    if (boot.filesystem == "exFAT") starts.push_back(at - 12 * (std::int64_t{1} << le8(s, 108)));
    else if (boot.filesystem == "NTFS") starts.push_back(at + bps - boot.length);
    else if (boot.filesystem == "FAT32" && le16(s, 50) > 0 && le16(s, 50) < le16(s, 14)) starts.push_back(at - le16(s, 50) * bps);
    for (const std::int64_t start : starts) {
        if (start >= 0 && table_marker(start)) return start;
    }
    return std::nullopt;
}

}  // namespace

LostVolumeFinder::LostVolumeFinder(const VolumeMap& listed, std::optional<std::int64_t> disk_size)
    : disk_size_(disk_size) {
    for (const Volume& v : listed.volumes) {
        listed_offsets_.push_back(v.offset);
        if (v.source == "none") continue;  // its extent is the filesystem's own, added below
        // A length of 0 covers everything from the offset on, so nothing after it is reported as
        // lost.
        covered_.emplace_back(v.offset, v.length > 0 ? v.offset + v.length : std::numeric_limits<std::int64_t>::max());
    }
    // A disk without a table is covered only as far as its filesystem claims, so volumes beyond
    // that can still be found. When the filesystem is unnamed, nothing is covered.
    if (listed.scheme == "none" && !listed.volumes.empty() && !listed.volumes[0].filesystem.empty()) {
        covered_.emplace_back(0, listed.volumes[0].extent);
    }
}

bool LostVolumeFinder::covered(std::int64_t offset) const {
    return std::any_of(covered_.begin(), covered_.end(),
                       [offset](const auto& r) { return offset >= r.first && offset < r.second; });
}

void LostVolumeFinder::scan_chunk(ByteView chunk, std::int64_t offset, RawStream& stream) {
    constexpr std::int64_t sector = 512;
    // Finds the first multiple of 512 on the disk, not in the chunk: offset 1000 gives 24, that is
    // disk byte 1024. Sectors cut by the chunk's end are not examined.
    const std::int64_t first = (sector - offset % sector) % sector;
    for (std::int64_t p = first; p + sector <= static_cast<std::int64_t>(chunk.size()); p += sector) {
        // The cheap test first: nearly no sector ends in the boot signature.
        if (chunk[static_cast<std::size_t>(p + 510)] != 0x55 || chunk[static_cast<std::size_t>(p + 511)] != 0xAA) continue;
        const std::int64_t at = offset + p;
        // Caps the work on a disk full of look-alikes, as each candidate that classifies costs
        // reads elsewhere on the disk.
        if (checked_ >= MAX_LOST_CANDIDATES || found_.size() >= MAX_LOST_VOLUMES || covered(at)) continue;
        const ByteView s = chunk.subspan(static_cast<std::size_t>(p), static_cast<std::size_t>(sector));
        const auto boot = classify_boot_sector(s);
        if (!boot) continue;
        ++checked_;
        std::optional<std::int64_t> start;
        try {
            // The probe seeks on the caller's stream, so the position is noted first and put back
            // once the probe returns.
            const std::int64_t position = stream.tell();
            Reader in{stream};
            start = lost_volume_start(in, at, s, *boot);
            stream.seek(position);
        } catch (const std::exception&) {
            continue;
        }
        // A volume at a listed offset was scanned already, even when its boot sector was not recognised.
        if (!start || covered(*start) || std::count(listed_offsets_.begin(), listed_offsets_.end(), *start) > 0) continue;
        if (disk_size_ && boot->length > *disk_size_ - *start) continue;  // the geometry does not fit the disk
        Volume v;
        v.source = "lost";
        v.offset = *start;
        v.length = boot->length;
        v.filesystem = boot->filesystem;
        v.extent = boot->length;
        found_.push_back(v);
        // Covers the new volume at once, so copies of its boot sector inside it, such as the
        // backup, are not reported as further volumes.
        covered_.emplace_back(*start, *start + boot->length);
    }
}

bool may_be_boot_sector(ByteView sector) {
    if (sector.size() < 512) return false;
    // Looser than classify_boot_sector: one sign is enough, so a sector with a jump opcode but no
    // boot signature still passes.
    return sector[0] == 0xEB || sector[0] == 0xE9 || has_boot_signature(sector);
}

std::optional<BootSector> classify_boot_sector(ByteView sector, std::optional<std::int64_t> room) {
    if (sector.size() < 512 || !has_boot_signature(sector)) return std::nullopt;
    // A sector that names exFAT or NTFS but fails that format's checks is not tried as FAT.
    std::optional<BootSector> found;
    if (text_at(sector, 3, "EXFAT   ")) found = classify_exfat(sector);
    else if (text_at(sector, 3, "NTFS    ")) found = classify_ntfs(sector);
    else found = classify_fat(sector);
    if (found && room && found->length > *room) return std::nullopt;
    return found;
}

std::string short_size(std::int64_t bytes) {
    static constexpr std::array<const char*, 5> units = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(std::max<std::int64_t>(bytes, 0));
    std::size_t unit = 0;
    while (value >= 1000.0 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    // Units step by 1000, with one decimal below 10 and none above: 1,500,000 gives "1.5 MB" and
    // 15,000,000 gives "15 MB". Plain bytes take no decimal.
    if (unit > 0 && value < 10.0) std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    else std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
    return text;
}

std::string Volume::label() const {
    if (source == "none") return "";
    const std::string head = source == "lost" ? "Lost volume" : "Partition " + std::to_string(number);
    const std::string fs = filesystem.empty() ? "unknown filesystem" : filesystem;
    return head + " · " + fs + (length > 0 ? " · " + short_size(length) : "");
}

std::string describe_contents(const VolumeMap& map) {
    if (map.scheme == "none") return map.volumes.empty() ? "" : map.volumes.front().filesystem;
    const std::size_t n = map.volumes.size();
    return (map.scheme == "gpt" ? "GPT: " : "MBR: ") + std::to_string(n) + (n == 1 ? " partition" : " partitions");
}

VolumeMap discover_volumes(RawStream& stream, std::optional<std::int64_t> disk_size) {
    VolumeMap map;
    Reader in{stream};
    try {
        // An exception leaves the partitions listed so far in place. If it came before a scheme
        // was set, the whole-disk volume below is used.
        read_table(in, disk_size, map);
    } catch (const std::exception& e) {
        map.notices.push_back(std::string("Partition table notice: reading the table failed: ") + e.what());
    }
    if (map.scheme == "none") {
        Volume whole;
        whole.source = "none";
        whole.length = disk_size.value_or(0);
        map.volumes.push_back(whole);
    }
    for (Volume& v : map.volumes) {
        try {
            const Bytes boot = in.at(v.offset, 512);
            // No `room` is passed, so `extent`, which the filesystem claims, may exceed `length`,
            // which the table or the disk gives; the two are kept apart.
            if (const auto found = classify_boot_sector(boot)) {
                v.filesystem = found->filesystem;
                v.extent = found->length;
            }
        } catch (const std::exception&) {
            // An unreadable first sector leaves the filesystem unnamed; the parsers will say more.
        }
    }
    return map;
}

}  // namespace ravlen
