#include "volumes/volumes.h"

#include <algorithm>
#include <string>

#include <boost/crc.hpp>
#include <gtest/gtest.h>

namespace ravlen {
namespace {

constexpr std::int64_t MiB = 1 << 20;
constexpr std::uint64_t S = 512;

void put_le(Bytes& d, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) d[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_text(Bytes& d, std::size_t at, std::string_view t) { std::copy(t.begin(), t.end(), d.begin() + static_cast<std::ptrdiff_t>(at)); }
void sign(Bytes& d, std::size_t sector_at) { put_le(d, sector_at + 510, 0xAA55, 2); }

// Minimal boot sectors, enough for the classifier: the fields it checks and nothing else.
void fat32_boot(Bytes& d, std::size_t at, std::uint64_t sectors) {
    d[at] = 0xEB;
    put_le(d, at + 11, 512, 2);
    d[at + 13] = 1;
    put_le(d, at + 14, 32, 2);
    d[at + 16] = 2;
    d[at + 21] = 0xF8;
    put_le(d, at + 32, sectors, 4);
    put_le(d, at + 36, 600, 4);
    sign(d, at);
}
void ntfs_boot(Bytes& d, std::size_t at, std::uint64_t sectors) {
    d[at] = 0xEB;
    put_text(d, at + 3, "NTFS    ");
    put_le(d, at + 11, 512, 2);
    d[at + 13] = 8;
    put_le(d, at + 40, sectors - 1, 8);
    sign(d, at);
}
void exfat_boot(Bytes& d, std::size_t at, std::uint64_t sectors) {
    d[at] = 0xEB;
    put_text(d, at + 3, "EXFAT   ");
    put_le(d, at + 72, sectors, 8);
    d[at + 108] = 9;
    d[at + 109] = 3;
    d[at + 110] = 1;
    sign(d, at);
}

void mbr_entry(Bytes& d, std::size_t sector_at, int slot, std::uint8_t type, std::uint64_t start, std::uint64_t count) {
    const std::size_t e = sector_at + 446 + static_cast<std::size_t>(slot) * 16;
    d[e + 4] = type;
    put_le(d, e + 8, start, 4);
    put_le(d, e + 12, count, 4);
    sign(d, sector_at);
}

std::uint32_t crc(ByteView b) {
    boost::crc_32_type c;
    c.process_bytes(b.data(), b.size());
    return c.checksum();
}

struct GptPart {
    std::uint64_t first, last;
};

// A GPT disk: protective MBR, primary header at LBA 1 with 128 entries at LBA 2, backup entries
// and header at the end, both with correct CRCs.
Bytes gpt_disk(std::int64_t size, const std::vector<GptPart>& parts, std::uint32_t entry_count = 128) {
    Bytes d(static_cast<std::size_t>(size));
    const std::uint64_t last_lba = static_cast<std::uint64_t>(size) / S - 1;
    mbr_entry(d, 0, 0, 0xEE, 1, static_cast<std::uint32_t>(last_lba));
    Bytes entries(128 * 128);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        entries[i * 128] = 0xA2;  // any non-zero type GUID
        put_le(entries, i * 128 + 32, parts[i].first, 8);
        put_le(entries, i * 128 + 40, parts[i].last, 8);
    }
    const auto header = [&](std::uint64_t my_lba, std::uint64_t alt_lba, std::uint64_t entries_lba) {
        const std::size_t at = my_lba * S;
        std::copy(entries.begin(), entries.end(), d.begin() + static_cast<std::ptrdiff_t>(entries_lba * S));
        put_text(d, at, "EFI PART");
        put_le(d, at + 8, 0x00010000, 4);
        put_le(d, at + 12, 92, 4);
        put_le(d, at + 24, my_lba, 8);
        put_le(d, at + 32, alt_lba, 8);
        put_le(d, at + 72, entries_lba, 8);
        put_le(d, at + 80, entry_count, 4);
        put_le(d, at + 84, 128, 4);
        put_le(d, at + 88, crc(entries), 4);
        put_le(d, at + 16, crc(ByteView(d).subspan(at, 92)), 4);
    };
    header(1, last_lba, 2);
    header(last_lba, 1, last_lba - 32);
    return d;
}

// Recomputes a header's CRC after a field was changed, so that only the change is wrong.
void reseal(Bytes& d, std::size_t at) {
    put_le(d, at + 16, 0, 4);
    put_le(d, at + 16, crc(ByteView(d).subspan(at, 92)), 4);
}

VolumeMap discover(Bytes disk) {
    const auto size = static_cast<std::int64_t>(disk.size());
    MemoryRawStream stream(std::move(disk));
    return discover_volumes(stream, size);
}

struct Seen {
    int number;
    std::int64_t offset, length;
    std::string filesystem;
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "{" << s.number << ", " << s.offset << ", " << s.length << ", " << s.filesystem << "}";
}
std::vector<Seen> seen(const VolumeMap& m) {
    std::vector<Seen> out;
    for (const Volume& v : m.volumes) out.push_back({v.number, v.offset, v.length, v.filesystem});
    return out;
}
bool has_notice(const VolumeMap& m, std::string_view part) {
    return std::any_of(m.notices.begin(), m.notices.end(), [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

TEST(DiscoverVolumes, MbrPrimariesAndLogicalPartitionsThroughTheEbrChain) {
    Bytes d(16 * MiB);
    mbr_entry(d, 0, 0, 0x0C, 2048, 4096);        // FAT32, 1 MiB .. 3 MiB
    mbr_entry(d, 0, 1, 0x07, 6144, 4096);        // NTFS, 3 MiB .. 5 MiB
    mbr_entry(d, 0, 2, 0x05, 10240, 20480);      // extended, 5 MiB .. 15 MiB
    fat32_boot(d, 2048 * S, 4096);
    ntfs_boot(d, 6144 * S, 4096);
    // First EBR at the extended start: a logical at +2048, the next EBR at +8192.
    mbr_entry(d, 10240 * S, 0, 0x07, 2048, 4096);
    mbr_entry(d, 10240 * S, 1, 0x05, 8192, 6144);
    exfat_boot(d, (10240 + 2048) * S, 4096);
    mbr_entry(d, (10240 + 8192) * S, 0, 0x0C, 2048, 4096);
    fat32_boot(d, (10240 + 8192 + 2048) * S, 4096);

    const VolumeMap m = discover(d);
    EXPECT_EQ(m.scheme, "mbr");
    EXPECT_TRUE(m.notices.empty());
    const std::vector<Seen> want = {{1, 1 * MiB, 2 * MiB, "FAT32"},
                                    {2, 3 * MiB, 2 * MiB, "NTFS"},
                                    {5, 6 * MiB, 2 * MiB, "exFAT"},
                                    {6, 10 * MiB, 2 * MiB, "FAT32"}};
    EXPECT_EQ(seen(m), want);
    EXPECT_EQ(m.volumes[1].label(), "Partition 2 · NTFS · 2.1 MB");
}

TEST(DiscoverVolumes, BrokenEbrChainsEndWithANotice) {
    struct Case {
        const char* name;
        std::uint64_t first_link;   // where the first record's link points (relative to the extended start)
        bool second_record;         // whether a record is written there
        std::uint64_t second_link;  // where that one's link points
        std::size_t volumes;
        const char* notice;
    };
    const Case cases[] = {
        {"a record that links to itself", 100, true, 100, 2, "loops back"},
        {"a link outside the extended partition", 1 << 20, false, 0, 1, "outside its extended partition"},
        {"a link to a sector without a record", 100, false, 0, 1, "damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes d(8 * MiB);
        mbr_entry(d, 0, 0, 0x0F, 2048, 8192);
        mbr_entry(d, 2048 * S, 0, 0x0C, 1024, 1024);
        mbr_entry(d, 2048 * S, 1, 0x05, c.first_link, 1);
        if (c.second_record) {
            mbr_entry(d, (2048 + 100) * S, 0, 0x0C, 1024, 1024);
            mbr_entry(d, (2048 + 100) * S, 1, 0x05, c.second_link, 1);
        }
        const VolumeMap m = discover(d);
        EXPECT_EQ(m.volumes.size(), c.volumes);
        EXPECT_TRUE(has_notice(m, c.notice));
    }
}

TEST(DiscoverVolumes, GptPrimaryBackupAndDamage) {
    const std::vector<GptPart> parts = {{2048, 6143}, {6144, 14335}};
    const std::vector<Seen> want = {{1, 1 * MiB, 2 * MiB, "exFAT"}, {2, 3 * MiB, 4 * MiB, "NTFS"}};
    const auto disk = [&](std::uint32_t count = 128) {
        Bytes d = gpt_disk(8 * MiB, parts, count);
        exfat_boot(d, 2048 * S, 4096);
        ntfs_boot(d, 6144 * S, 8192);
        return d;
    };
    const std::size_t backup = 8 * MiB - S;

    {
        const VolumeMap m = discover(disk());
        EXPECT_EQ(m.scheme, "gpt");
        EXPECT_TRUE(m.notices.empty());
        EXPECT_EQ(seen(m), want);
    }
    {
        SCOPED_TRACE("primary signature wiped: the backup serves");
        Bytes d = disk();
        put_text(d, S, "XXXXXXXX");
        const VolumeMap m = discover(d);
        EXPECT_EQ(seen(m), want);
        EXPECT_TRUE(has_notice(m, "primary header has no GPT signature"));
        EXPECT_TRUE(has_notice(m, "backup header"));
    }
    {
        SCOPED_TRACE("primary entry array damaged: the backup serves");
        Bytes d = disk();
        d[2 * S + 40] ^= 1;
        const VolumeMap m = discover(d);
        EXPECT_EQ(seen(m), want);
        EXPECT_TRUE(has_notice(m, "entry array that fails its CRC32"));
    }
    {
        SCOPED_TRACE("both header CRCs wrong");
        Bytes d = disk();
        d[S + 56] ^= 1;
        d[backup + 56] ^= 1;
        const VolumeMap m = discover(d);
        EXPECT_TRUE(m.volumes.empty());
        EXPECT_TRUE(has_notice(m, "no usable GPT header"));
    }
    {
        SCOPED_TRACE("an entry count of 2^32 - 1 in both headers, CRCs resealed");
        Bytes d = disk();
        for (const std::size_t at : {std::size_t{S}, backup}) {
            put_le(d, at + 80, 0xFFFFFFFF, 4);
            reseal(d, at);
        }
        const VolumeMap m = discover(d);
        EXPECT_TRUE(m.volumes.empty());
        EXPECT_TRUE(has_notice(m, "declares 4294967295 entries"));
    }
}

TEST(DiscoverVolumes, EntriesPastTheDiskEndAreClippedOrSkipped) {
    {
        Bytes d = gpt_disk(8 * MiB, {{2048, 40000}, {30000, 30100}});
        const VolumeMap m = discover(d);
        const std::vector<Seen> want = {{1, 1 * MiB, 7 * MiB, ""}};
        EXPECT_EQ(seen(m), want);
        EXPECT_TRUE(has_notice(m, "partition 1 runs past the end of the disk"));
        EXPECT_TRUE(has_notice(m, "partition 2 starts past the end"));
    }
    {
        Bytes d(4 * MiB);
        mbr_entry(d, 0, 0, 0x07, 2048, 0xFFFFFFFF);
        const VolumeMap m = discover(d);
        const std::vector<Seen> want = {{1, 1 * MiB, 3 * MiB, ""}};
        EXPECT_EQ(seen(m), want);
        EXPECT_TRUE(has_notice(m, "clipped"));
    }
}

TEST(DiscoverVolumes, NoTableIsOneVolumeAtOffsetZero) {
    for (const auto& [name, write, fs] :
         std::vector<std::tuple<std::string, void (*)(Bytes&, std::size_t, std::uint64_t), std::string>>{
             {"FAT32", fat32_boot, "FAT32"}, {"NTFS", ntfs_boot, "NTFS"}, {"exFAT", exfat_boot, "exFAT"}}) {
        SCOPED_TRACE(name);
        Bytes d(4 * MiB);
        write(d, 0, 8192);
        // Boot code that happens to look like partition entries does not make a table.
        mbr_entry(d, 0, 0, 0x07, 1, 10);
        const VolumeMap m = discover(d);
        EXPECT_EQ(m.scheme, "none");
        const std::vector<Seen> want = {{0, 0, 4 * MiB, fs}};
        EXPECT_EQ(seen(m), want);
        EXPECT_EQ(m.volumes[0].label(), "");
    }
    const VolumeMap blank = discover(Bytes(64 * 1024));
    EXPECT_EQ(blank.scheme, "none");
    EXPECT_EQ(blank.volumes.size(), 1u);
}

TEST(DiscoverVolumes, ReadErrorsGiveANoticeNotAnException) {
    Bytes d = gpt_disk(8 * MiB, {{2048, 4095}});
    MemoryRawStream stream(std::move(d));
    stream.fail_reads_from(S);
    const VolumeMap m = discover_volumes(stream, 8 * MiB);
    EXPECT_TRUE(m.volumes.empty());
    EXPECT_FALSE(m.notices.empty());
}

// Runs the finder over `d` in 1 MiB chunks, as the deep scan's pass does.
std::vector<Seen> lost_volumes(Bytes d) {
    const auto size = static_cast<std::int64_t>(d.size());
    MemoryRawStream stream(std::move(d));
    const VolumeMap listed = discover_volumes(stream, size);
    LostVolumeFinder finder(listed, size);
    stream.seek(0);
    for (std::int64_t at = 0;; at += MiB) {
        const Bytes chunk = stream.read(MiB);
        if (chunk.empty()) break;
        finder.scan_chunk(chunk, at, stream);
        EXPECT_EQ(stream.tell(), at + static_cast<std::int64_t>(chunk.size()));
    }
    std::vector<Seen> out;
    for (const Volume& v : finder.found()) {
        EXPECT_EQ(v.source, "lost");
        out.push_back({v.number, v.offset, v.length, v.filesystem});
    }
    return out;
}

TEST(LostVolumeFinder, FindsVolumesByTheirBootSectorsOrTheirBackups) {
    Bytes d(16 * MiB);  // no table: sector 0 is blank
    // A FAT32 volume at 1 MiB with its table where the boot sector puts it (32 reserved sectors),
    // and its backup boot sector 6 sectors in, which must not open a second volume.
    fat32_boot(d, 1 * MiB, 4096);
    put_le(d, 1 * MiB + 50, 6, 2);
    std::copy_n(d.begin() + MiB, 512, d.begin() + MiB + 6 * S);
    put_le(d, 1 * MiB + 32 * S, 0x0FFFFFF8, 4);
    // An NTFS volume at 4 MiB whose boot sector was wiped: only the backup at its last sector is left.
    ntfs_boot(d, 4 * MiB, 4096);
    put_le(d, 4 * MiB + 48, 4, 8);  // the MFT at cluster 4
    put_text(d, 4 * MiB + 4 * 4096, "FILE0");
    std::copy_n(d.begin() + 4 * MiB, 512, d.begin() + 4 * MiB + 4095 * S);
    std::fill_n(d.begin() + 4 * MiB, 512, 0);
    // A lookalike without an allocation table behind it.
    fat32_boot(d, 8 * MiB, 4096);
    // A volume that would run past the disk's end.
    fat32_boot(d, 15 * MiB, 4096);
    put_le(d, 15 * MiB + 32 * S, 0x0FFFFFF8, 4);

    const std::vector<Seen> want = {{0, 1 * MiB, 2 * MiB, "FAT32"}, {0, 4 * MiB, 2 * MiB, "NTFS"}};
    EXPECT_EQ(lost_volumes(d), want);
}

TEST(LostVolumeFinder, PassesOverWhatTheTableOrTheVolumeAtZeroCovers) {
    {
        Bytes d(8 * MiB);
        mbr_entry(d, 0, 0, 0x0C, 2048, 8192);  // 1 MiB .. 5 MiB
        fat32_boot(d, 1 * MiB, 8192);
        put_le(d, 1 * MiB + 32 * S, 0x0FFFFFF8, 4);
        fat32_boot(d, 2 * MiB, 2048);  // inside the partition: a file holding an image, say
        put_le(d, 2 * MiB + 32 * S, 0x0FFFFFF8, 4);
        fat32_boot(d, 6 * MiB, 2048);  // outside it
        put_le(d, 6 * MiB + 32 * S, 0x0FFFFFF8, 4);
        const std::vector<Seen> want = {{0, 6 * MiB, 1 * MiB, "FAT32"}};
        EXPECT_EQ(lost_volumes(d), want);
    }
    {
        Bytes d(8 * MiB);
        fat32_boot(d, 0, 4096);  // a bare volume of 2 MiB at offset 0
        put_le(d, 32 * S, 0x0FFFFFF8, 4);
        fat32_boot(d, 1 * MiB, 2048);
        put_le(d, 1 * MiB + 32 * S, 0x0FFFFFF8, 4);
        fat32_boot(d, 3 * MiB, 2048);
        put_le(d, 3 * MiB + 32 * S, 0x0FFFFFF8, 4);
        const std::vector<Seen> want = {{0, 3 * MiB, 1 * MiB, "FAT32"}};
        EXPECT_EQ(lost_volumes(d), want);
    }
    {
        // A volume at offset 0 whose boot sector is not recognised is still the one scanned
        // there: its backup boot sector does not open it a second time.
        Bytes d(4 * MiB);
        fat32_boot(d, 0, 4096);
        put_le(d, 50, 6, 2);
        std::copy_n(d.begin(), 512, d.begin() + 6 * S);
        put_le(d, 32 * S, 0x0FFFFFF8, 4);
        d[0] = 0;  // no jump instruction: not recognised
        EXPECT_TRUE(lost_volumes(d).empty());
    }
}

TEST(ClassifyBootSector, GeometryMustFitTheRoom) {
    Bytes d(512);
    ntfs_boot(d, 0, 4096);
    ASSERT_TRUE(classify_boot_sector(d));
    EXPECT_EQ(classify_boot_sector(d)->length, 4096 * 512);
    EXPECT_TRUE(classify_boot_sector(d, 4096 * 512));
    EXPECT_FALSE(classify_boot_sector(d, 4095 * 512));
    d[12] = 0;  // zero bytes per sector
    EXPECT_FALSE(classify_boot_sector(d));
    Bytes fat(512);
    fat32_boot(fat, 0, 100);  // fewer sectors than its own FATs take
    EXPECT_FALSE(classify_boot_sector(fat));
}

TEST(ShortSize, DecimalUnits) {
    EXPECT_EQ(short_size(512), "512 B");
    EXPECT_EQ(short_size(31 * 1000 * 1000 + 5), "31 MB");
    EXPECT_EQ(short_size(2'147'483'648), "2.1 GB");
    EXPECT_EQ(short_size(64'000'000'000), "64 GB");
}

}  // namespace
}  // namespace ravlen
