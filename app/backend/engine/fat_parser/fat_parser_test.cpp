/*
 * Builds FAT boot sectors and whole volumes byte by byte in memory and checks what FATParser makes
 * of them, so that each expected offset, name and byte is known from the test itself. Volume lays
 * out the boot sector, tables, root directory and clusters, while the entry helpers produce
 * 32-byte directory entries that are joined into blocks and written to the root or to a cluster. A
 * test writes its image first and then wraps it in the stream that reads it, sometimes one that
 * counts bytes or fails from a given offset. The tests go from the boot sector through directory
 * entries and the directory walk to file data and recovery reads.
 */
#include "fat_parser/fat_parser.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "io/raw_stream.h"

namespace ravlen {
namespace {

// ---- hand-made volumes -------------------------------------------------------------------

struct BootFields {
    // The cases name just the fields they change through designated initialisers, which must
    // follow the order of declaration, so reordering these fields breaks them.
    std::uint16_t bytes_per_sector = 512;
    std::uint8_t sectors_per_cluster = 1;
    std::uint16_t reserved = 1;
    std::uint8_t fats = 2;
    std::uint16_t root_entries = 0;
    std::uint16_t total16 = 0;
    // Left at 0 with a nonzero fat32_size, this makes the parser read the volume as FAT32; the
    // FAT12 and FAT16 cases fill it.
    std::uint16_t fat16_size = 0;
    std::uint32_t total32 = 0;
    std::uint32_t fat32_size = 0;
    std::uint32_t root_cluster = 0;
};

// Stores the low byte first, so 512 with width 2 becomes 00 02. Bits above `width` bytes are
// dropped, and the caller keeps at + width within the buffer.
void put_le(Bytes& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// `oem` must hold at least 8 characters, since exactly 8 are copied without looking for its end.
// Bytes not set here stay zero, including the signature at offset 510, so the parser has to accept
// a volume without one.
Bytes boot_sector(const BootFields& f, const char* oem = "MSDOS5.0") {
    Bytes b(512, 0);
    std::copy_n(oem, 8, b.begin() + 3);
    put_le(b, 11, f.bytes_per_sector, 2);
    b[13] = f.sectors_per_cluster;
    put_le(b, 14, f.reserved, 2);
    b[16] = f.fats;
    put_le(b, 17, f.root_entries, 2);
    put_le(b, 19, f.total16, 2);
    put_le(b, 22, f.fat16_size, 2);
    put_le(b, 32, f.total32, 4);
    put_le(b, 36, f.fat32_size, 4);
    put_le(b, 44, f.root_cluster, 4);
    return b;
}

// A small volume of 512-byte sectors and clusters, with helpers to link clusters and to write
// directory entries.
class Volume {
public:
    enum Kind { fat12, fat16, fat32 };

    explicit Volume(Kind kind, std::uint32_t clusters = 64) : kind_(kind), clusters_(clusters) {
        BootFields f;
        f.fats = 2;
        if (kind == fat32) {
            f.reserved = 32;
            // The table has two entries ahead of cluster 2, hence clusters + 2. Rounding up gives
            // one sector for 64 clusters: 4 * 66 = 264 bytes.
            f.fat32_size = (4 * (clusters + 2) + 511) / 512;
            f.root_cluster = 2;
            fat_sectors_ = f.fat32_size;
        } else {
            f.reserved = 1;
            f.root_entries = 64;  // four sectors
            const std::uint32_t table_bytes = kind == fat12 ? (clusters + 2) * 3 / 2 : (clusters + 2) * 2;
            // The extra sector covers the remainder of the division. The total set below is only a
            // claim to the parser: with 64 clusters FAT16 declares 60,000 sectors, and FAT12
            // declares 128, while the image itself holds just 64 clusters.
            f.fat16_size = static_cast<std::uint16_t>(table_bytes / 512 + 1);
            // The cluster count decides the kind: claim a large volume for FAT16.
            f.total16 = kind == fat12 ? static_cast<std::uint16_t>(clusters + 64) : 60000;
            fat_sectors_ = f.fat16_size;
        }
        fat_offset_ = f.reserved * 512;
        root_offset_ = fat_offset_ + 2 * fat_sectors_ * 512;
        // FAT12 and FAT16 keep 64 root entries of 32 bytes between the tables and cluster 2. With
        // the default 64 clusters that puts the root at 1,536 and the heap at 3,584; on FAT32 the
        // two offsets are the same.
        heap_offset_ = root_offset_ + (kind == fat32 ? 0 : 64 * 32);
        image_ = Bytes(heap_offset_ + clusters * 512, 0);
        const Bytes boot = boot_sector(f);
        std::copy(boot.begin(), boot.end(), image_.begin());
        // The FAT32 root starts as a chain of one cluster, and write_root links it anew when it
        // needs more.
        if (kind == fat32) link(2, 0x0FFFFFFF);
    }

    Bytes& image() { return image_; }
    // Cluster numbering starts at 2, so cluster 2 lies at the heap offset itself. Widening before
    // the subtraction keeps a number below 2 from wrapping around as unsigned.
    std::int64_t cluster_offset(std::uint32_t c) const { return heap_offset_ + (std::int64_t{c} - 2) * 512; }

    // Writes to the first table only; the second copy stays zero, so the expected results depend
    // on the parser reading the first.
    void link(std::uint32_t from, std::uint32_t value) {
        switch (kind_) {
            case fat32: put_le(image_, fat_offset_ + 4 * from, value, 4); break;
            case fat16: put_le(image_, fat_offset_ + 2 * from, value, 2); break;
            case fat12: {
                // FAT12 packs two entries into three bytes, so entry 3 starts at byte 3 + 1 = 4
                // and fills the upper 12 bits of the word there. An even entry fills the lower 12.
                // The remaining 4 bits belong to the neighbouring entry and have to be kept.
                const std::size_t at = fat_offset_ + from + from / 2;
                const std::uint16_t old = static_cast<std::uint16_t>(image_[at] | (image_[at + 1] << 8));
                const std::uint16_t v = (from % 2 == 0) ? ((old & 0xF000) | (value & 0x0FFF)) : ((old & 0x000F) | ((value & 0x0FFF) << 4));
                put_le(image_, at, v, 2);
                break;
            }
        }
    }
    // Links each cluster to the next and ends the last, so {3, 4, 8} gives 3 to 4, 4 to 8 and 8 to
    // the end mark. A list of one just marks that cluster as the end, and the list must not be
    // empty.
    void chain(std::initializer_list<std::uint32_t> clusters) {
        const std::uint32_t end = kind_ == fat32 ? 0x0FFFFFFF : kind_ == fat16 ? 0xFFFF : 0xFFF;
        auto it = clusters.begin();
        for (; it + 1 != clusters.end(); ++it) link(*it, *(it + 1));
        link(*it, end);
    }
    void write(std::int64_t offset, ByteView data) { std::copy(data.begin(), data.end(), image_.begin() + offset); }
    // The data may be longer than a cluster and then runs on into the clusters after it; several
    // tests fill contiguous files and directories this way.
    void write_cluster(std::uint32_t c, ByteView data) { write(cluster_offset(c), data); }
    // The root directory: the fixed region on FAT12/16; on FAT32 cluster 2, continued in the
    // last clusters of the volume when it needs more than one.
    void write_root(ByteView entries) {
        // The fixed region takes at most 64 entries; more would run on into cluster 2.
        if (kind_ != fat32) return write(root_offset_, entries);
        const auto count = static_cast<std::uint32_t>((entries.size() + 511) / 512);
        std::vector<std::uint32_t> clusters{2};
        // The highest cluster number is clusters_ + 1. With 64 clusters and a root of three, the
        // loop adds 64 and 65, so a test with a large FAT32 root must not use those for anything
        // else.
        for (std::uint32_t c = clusters_ + 3 - count; c <= clusters_ + 1; ++c) clusters.push_back(c);
        for (std::uint32_t i = 0; i < count; ++i) {
            write_cluster(clusters[i], entries.subspan(i * 512, std::min<std::size_t>(512, entries.size() - i * 512)));
            link(clusters[i], i + 1 < count ? clusters[i + 1] : 0x0FFFFFFF);
        }
    }

private:
    Kind kind_;
    std::uint32_t clusters_;
    std::int64_t fat_sectors_ = 0, fat_offset_ = 0, root_offset_ = 0, heap_offset_ = 0;
    Bytes image_;
};

constexpr std::uint8_t ARCHIVE = 0x20, DIRECTORY = 0x10, LABEL = 0x08;

// `name11` is the name as stored on disk: eight characters and three of extension, padded with
// blanks and without a dot. The first cluster is split into a high word at 20 and a low word at
// 26, so 0x00010003 is stored as 1 and 3.
Bytes short_entry(std::string_view name11, std::uint8_t attributes, std::uint32_t cluster = 0, std::uint32_t size = 0,
                  std::uint16_t date = 0, std::uint16_t time = 0) {
    Bytes e(32, 0);
    std::copy(name11.begin(), name11.end(), e.begin());
    e[11] = attributes;
    put_le(e, 20, cluster >> 16, 2);
    put_le(e, 22, time, 2);
    put_le(e, 24, date, 2);
    put_le(e, 26, cluster & 0xFFFF, 2);
    put_le(e, 28, size, 4);
    return e;
}

// Long-name entries for `name` in disk order (the end of the name first), terminated and
// padded the way real volumes do it.
Bytes lfn_entries(std::u16string name) {
    const std::size_t parts = (name.size() + 12) / 13;
    std::u16string padded = name;
    // A name that fills its last entry exactly gets no terminator: "Long name.txt" has 13
    // characters and takes one entry with no padding. "Next" gets a zero and then eight units of
    // 0xFFFF.
    if (padded.size() % 13 != 0) padded.push_back(u'\0');
    padded.resize(parts * 13, u'\xFFFF');
    Bytes out;
    for (std::size_t p = parts; p-- > 0;) {
        Bytes e(32, 0);
        // Parts are numbered from 1, and the one with the end of the name, written first, also
        // carries 0x40. A name in two parts therefore starts its entries with 0x42 and 0x01.
        e[0] = static_cast<std::uint8_t>((p + 1) | (p + 1 == parts ? 0x40 : 0));
        e[11] = 0x0F;
        // The 13 UTF-16 units sit in groups of five, six and two around the attribute, checksum
        // and cluster fields. The checksum at byte 13 stays zero instead of being computed from
        // the short name.
        const int slots[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int i = 0; i < 13; ++i) put_le(e, slots[i], padded[p * 13 + i], 2);
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// The mark replaces the first byte of each 32-byte entry: the first letter of a short name, but
// the part number of a long-name entry. The order of a deleted long name can then be told only
// from where its entries lie.
Bytes deleted(Bytes entries) {
    for (std::size_t i = 0; i < entries.size(); i += 32) entries[i] = 0xE5;
    return entries;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each block of 512 bytes has its own value, so a cluster that is skipped or read out of order
// shows up in a comparison. filled(1300, 'a') is 512 of 'a', 512 of 'b' and 276 of 'c'; values
// repeat after 256 blocks.
Bytes filled(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i / 512);
    return b;
}

// The stream and parser are gone when this returns, so the records must hold their own data,
// previews included.
std::vector<FoundFile> scan(const Bytes& image) {
    MemoryRawStream stream(image);
    FATParser parser(stream);
    return parser.scan_all_directories();
}

Bytes preview(const FoundFile& r) {
    ByteView v = bytes_of(r);
    return Bytes(v.begin(), v.end());
}

// ---- boot sector -------------------------------------------------------------------------

TEST(FatBootSector, KindAndGeometry) {
    // The stream of each case holds nothing but the boot sector, so geometry has to come from
    // those bytes alone.
    struct Case {
        const char* what;
        Bytes boot;
        std::string type;
        std::int64_t bytes_per_sector, sectors_per_cluster, reserved, fats, fat_start, heap;
    };
    // 1 reserved + 2 FATs of 12 sectors + 32 root sectors = 57 sectors before the data.
    auto fat1216 = [](std::uint32_t clusters, std::uint8_t spc, std::uint32_t spare_sectors = 0) {
        BootFields f{.sectors_per_cluster = spc, .root_entries = 512, .fat16_size = 12};
        // 4,085 clusters of 32 sectors make 57 + 130,720 = 130,777 sectors, too many for the
        // 16-bit field, so the 32-bit one is filled. With 4,084 clusters of two sectors and one
        // spare, the data area has 8,169 sectors, and the odd one must not round the count up to
        // FAT16.
        const std::uint32_t total = 57 + clusters * spc + spare_sectors;
        if (total <= 0xFFFF) f.total16 = static_cast<std::uint16_t>(total);
        else f.total32 = total;
        return boot_sector(f);
    };
    // In the refused case 513 and 3 are not powers of two, and zero reserved sectors or tables
    // fall back to 32 and 2. The exFAT and short cases keep both offsets at 0 because no layout is
    // worked out for them. An all-zero sector has no FAT size in either field and counts as FAT12,
    // not FAT32.
    const Case cases[] = {
        {"4,084 clusters", fat1216(4084, 1), "fat12", 512, 1, 1, 2, 512, 512 * 57},
        {"4,085 clusters", fat1216(4085, 1), "fat16", 512, 1, 1, 2, 512, 512 * 57},
        {"4,085 clusters counted from the 32-bit total", fat1216(4085, 32), "fat16", 512, 32, 1, 2, 512, 512 * 57},
        {"a partial last cluster does not count", fat1216(4084, 2, 1), "fat12", 512, 2, 1, 2, 512, 512 * 57},
        {"FAT32 by its 32-bit FAT size",
         boot_sector({.bytes_per_sector = 4096, .sectors_per_cluster = 8, .reserved = 32, .fats = 2, .fat32_size = 100}),
         "fat32", 4096, 8, 32, 2, 32 * 4096, (32 + 200) * 4096},
        {"refused values keep the defaults",
         boot_sector({.bytes_per_sector = 513, .sectors_per_cluster = 3, .reserved = 0, .fats = 0, .fat32_size = 1}),
         "fat32", 512, 1, 32, 2, 32 * 512, (32 + 2) * 512},
        {"zero sectors per cluster", boot_sector({.sectors_per_cluster = 0, .fat32_size = 1}), "fat32", 512, 1, 1, 2,
         512, 3 * 512},
        {"exFAT is declined", boot_sector({.fat32_size = 1}, "EXFAT   "), "exfat", 512, 1, 32, 2, 0, 0},
        {"short boot sector", Bytes(511, 0), "unreadable", 512, 1, 32, 2, 0, 0},
        {"all zero: FAT12 with nothing in it", Bytes(512, 0), "fat12", 512, 1, 32, 2, 32 * 512, 32 * 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryRawStream stream(c.boot);
        FATParser p(stream);
        const FatGeometry& g = p.geometry();
        EXPECT_EQ(g.fat_type, c.type);
        EXPECT_EQ(g.bytes_per_sector, c.bytes_per_sector);
        EXPECT_EQ(g.sectors_per_cluster, c.sectors_per_cluster);
        EXPECT_EQ(g.reserved_sectors, c.reserved);
        EXPECT_EQ(g.fats_count, c.fats);
        EXPECT_EQ(g.fat_start_offset, c.fat_start);
        EXPECT_EQ(g.cluster_heap_offset, c.heap);
        if (c.type == "exfat" || c.type == "unreadable") {
            EXPECT_TRUE(p.scan_all_directories().empty());
        }
    }
}

// An NTFS name in the boot sector is not declined the way the exFAT one is. The 16-bit FAT size is
// zero and the bytes at 36 are not, which is enough for FAT32. A root cluster of 0 is replaced by
// 2, the first cluster there is.
TEST(FatBootSector, NtfsBootSectorReadsAsFat32AndRootClusterZeroMeansTwo) {
    Bytes boot = boot_sector({.sectors_per_cluster = 8, .reserved = 0, .fats = 0}, "NTFS    ");
    put_le(boot, 36, 0x00800080, 4);  // NTFS keeps other numbers where FAT32 keeps its FAT size
    MemoryRawStream stream(boot);
    FATParser p(stream);
    EXPECT_EQ(p.fat_type(), "fat32");
    EXPECT_EQ(p.geometry().fat_size_sectors, 0x00800080);
    EXPECT_EQ(p.geometry().root_dir_first_cluster, 2);
    EXPECT_EQ(p.cluster_to_offset(3), p.geometry().cluster_heap_offset + 8 * 512);
}

TEST(FatBootSector, StreamErrorPropagates) {
    MemoryRawStream stream(Bytes(4096, 0));
    // A sector that comes back short only makes the volume "unreadable", whereas a read that fails
    // has to throw out of the constructor.
    stream.fail_reads_from(0);
    EXPECT_THROW(FATParser{stream}, OsError);
}

// ---- directory entries -------------------------------------------------------------------

TEST(FatDirectory, NamesAndEntryRules) {
    for (Volume::Kind kind : {Volume::fat12, Volume::fat16, Volume::fat32}) {
        SCOPED_TRACE(kind);
        Volume v(kind);
        // A label or a free slot discards the long-name parts gathered before it, yet neither ends
        // the directory, so the entries after them still count. On FAT32 these 26 entries need two
        // clusters, and the boundary after the 16th falls between "Orphan" and "Next", so a
        // pending name must carry over from one cluster to the next.
        v.write_root(cat({
            short_entry("VOLUME     ", LABEL),
            deleted(short_entry("XABC    TXT", ARCHIVE)),                      // E5 short name
            lfn_entries(u"Long name.txt"), short_entry("LONGNA~1TXT", ARCHIVE),
            deleted(lfn_entries(u"Deleted long name.txt")), deleted(short_entry("XELETE~1TXT", ARCHIVE)),
            lfn_entries(u"Dropped by label"), short_entry("LABEL2     ", LABEL),
            short_entry("AFTERLBL   ", ARCHIVE),
            lfn_entries(u"Dropped by free"), Bytes(32, 0),                      // a free slot mid-directory
            short_entry("AFTFREE    ", ARCHIVE),
            lfn_entries(u"Orphan"), lfn_entries(u"Next"), short_entry("NEXT    ", ARCHIVE),
            lfn_entries(u"\u00e9t\u00e9 \u65e5\u672c.txt"), short_entry("ETE~1   TXT", ARCHIVE),
            short_entry(".          ", DIRECTORY), short_entry("..         ", DIRECTORY),
            deleted(short_entry("X          ", ARCHIVE)),                       // just "_"
            short_entry("_  _       ", ARCHIVE),
            short_entry("  PAD   T  ", ARCHIVE),                                // blanks trimmed
            short_entry("NOEXT      ", ARCHIVE),
        }));
        std::vector<std::string> names;
        for (const auto& r : scan(v.image())) names.push_back(r["filename"]);
        // "NextOrphan" arises because each name entry is put in front of what was gathered before
        // it and the 0x40 mark does not start a new name. The labels, the dot entries and the two
        // names made of just underscores and blanks give no record.
        EXPECT_EQ(names, (std::vector<std::string>{"_ABC.TXT", "Long name.txt", "Deleted long name.txt", "AFTERLBL",
                                                   "AFTFREE", "NextOrphan", "\u00e9t\u00e9 \u65e5\u672c.txt",
                                                   "PAD.T", "NOEXT"}));
    }
}

TEST(FatDirectory, OverlongNameRunsKeepTheirStart) {
    // 25 name entries before one short entry: only the 20 nearest it (255 characters' worth,
    // the start of the name) are kept, so a corrupt run cannot grow a name without bound.
    std::u16string name;
    // The name has 325 characters, thirteen each of 'a' to 'y', and the entry with 'a' lies next
    // to the short entry. The 20 kept entries hold 260 characters, 'a' to 't'; 19 would hold 247,
    // too few for a 255-character name.
    for (int part = 0; part < 25; ++part) name.append(13, static_cast<char16_t>(u'a' + part));
    Volume v(Volume::fat16);
    v.write_root(cat({lfn_entries(name), short_entry("LONG    TXT", ARCHIVE)}));
    const auto records = scan(v.image());
    ASSERT_EQ(records.size(), 1u);
    std::string expected;
    for (int part = 0; part < 20; ++part) expected.append(13, static_cast<char>('a' + part));
    EXPECT_EQ(records[0]["filename"], expected);
}

TEST(FatDirectory, ModifiedStampsComeFromTheEntry) {
    struct Case { std::uint16_t date, time; const char* text; };
    // A date packs years since 1980, month and day into 7, 4 and 5 bits; a time packs hours,
    // minutes and two-second steps into 5, 6 and 5. So 45, 6, 15 is 2025-06-15, and a seconds
    // field of 7 reads as 14. A time of 0xFFFF gives 31, 63 and 31 * 2 = 62.
    const Case cases[] = {
        {0, 0, "1980-01-01 00:00:00"},
        {(45 << 9) | (6 << 5) | 15, (14 << 11) | (30 << 5) | 7, "2025-06-15 14:30:14"},
        {(1 << 9) | (0 << 5) | 0, 0, "1981-01-01 00:00:00"},       // month and day 0 clamp up
        {(2 << 9) | (13 << 5) | 31, 0, "1982-12-31 00:00:00"},     // month 13 clamps down
        {(127 << 9) | (15 << 5) | 5, 0xFFFF, "2107-12-05 31:63:62"},  // time fields are not clamped
    };
    Bytes root;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string name = "F" + std::to_string(i) + "         ";
        Bytes e = short_entry(name.substr(0, 11), ARCHIVE, 0, 0, cases[i].date, cases[i].time);
        root.insert(root.end(), e.begin(), e.end());
    }
    Volume v(Volume::fat16);
    v.write_root(root);
    const auto records = scan(v.image());
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(records[i]["modified"], cases[i].text);
}

TEST(FatDirectory, RecordsOfFilesAndFolders) {
    Volume v(Volume::fat32);
    const Bytes content = filled(1300, 'a');  // three clusters
    // The chain is out of order on purpose: reading on from cluster 5 without the table would give
    // 5, 6, 7 and the wrong bytes.
    v.chain({5, 9, 6});
    v.write_cluster(5, ByteView(content).subspan(0, 512));
    v.write_cluster(9, ByteView(content).subspan(512, 512));
    v.write_cluster(6, ByteView(content).subspan(1024));
    v.chain({7});
    // The folder's entry claims 999 bytes, but its record must report size 0. The date 0x21 is
    // month 1 and day 1 of 1980, the same stamp that a zero date gives.
    v.write_root(cat({
        short_entry("DOCS       ", DIRECTORY, 7, 999),
        lfn_entries(u"report.bin"), short_entry("REPORT  BIN", ARCHIVE, 0x00000005, 1300, 0x21, 0),
        short_entry("EMPTY   TXT", ARCHIVE, 0, 0),
        deleted(short_entry("XONE    TXT", ARCHIVE, 0, 0)),
    }));
    v.write_cluster(7, short_entry("INNER   TXT", ARCHIVE));
    const auto records = scan(v.image());
    ASSERT_EQ(records.size(), 5u);

    const FoundFile& dir = records[0];
    // Comparing the dumped text covers the whole record, so a field that is added, dropped or
    // changed in type fails as well.
    EXPECT_EQ(dir.dump(), FoundFile({{"filename", "DOCS"}, {"path", "/DOCS"}, {"size", 0}, {"is_dir", true},
                                     {"is_deleted", false}, {"health", "Intact"}, {"start_cluster", 7},
                                     {"byte_offset", v.cluster_offset(7)}, {"modified", "1980-01-01 00:00:00"},
                                     {"data_bytes", byte_string({})},
                                     {"recovery_method", "FAT Metadata (LFN Reconstructed)"}})
                              .dump());
    const FoundFile& file = records[1];
    EXPECT_EQ(file["filename"], "report.bin");
    EXPECT_EQ(file["size"], 1300);
    EXPECT_EQ(file["health"], "Intact");
    EXPECT_EQ(file["byte_offset"], v.cluster_offset(5));
    EXPECT_EQ(preview(file), content);
    // An empty file names cluster 0, which has no place on the volume, so its offset is reported
    // as 0.
    EXPECT_EQ(records[2]["byte_offset"], 0);
    EXPECT_EQ(records[2]["health"], "Intact");
    EXPECT_EQ(records[3]["health"], "Metadata Only");  // deleted and empty
    EXPECT_EQ(records[4]["path"], "/DOCS/INNER.TXT");   // folder contents follow the folder's level
    EXPECT_FALSE(records[0].contains("source_path"));
    EXPECT_FALSE(records[0].contains("category"));
}

TEST(FatDirectory, FirstClusterHighWordOnlyOnFat32) {
    for (Volume::Kind kind : {Volume::fat16, Volume::fat32}) {
        Volume v(kind);
        // The size is 0, so no data is read from a cluster far outside this small volume. FAT16
        // must ignore the high word and report 3, while FAT32 joins both words into 65,539.
        v.write_root(short_entry("A       TXT", ARCHIVE, 0x00010003, 0));
        const auto records = scan(v.image());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["start_cluster"], kind == Volume::fat32 ? 0x00010003 : 3);
    }
}

// ---- walks ---------------------------------------------------------------------------------

TEST(FatWalk, DeletedFolderMarksWhatLiesBelowIt) {
    Volume v(Volume::fat16);
    // Cluster 3 is never linked, so its table entry is clear, as deletion leaves it. The folder's
    // entries must still be read from there.
    v.write_root(deleted(cat({lfn_entries(u"Old photos"), short_entry("OLDPHO~1   ", DIRECTORY, 3)})));
    v.write_cluster(3, cat({short_entry("KEPT    JPG", ARCHIVE, 4, 700), deleted(short_entry("XGONE   JPG", ARCHIVE, 6, 10)),
                            short_entry("SUB        ", DIRECTORY, 7)}));
    v.write_cluster(4, filled(1024, 'k'));  // its chain was cleared: read on contiguously
    v.write_cluster(7, short_entry("DEEP    TXT", ARCHIVE));
    const auto records = scan(v.image());
    const std::string plain = "FAT Metadata (LFN Reconstructed)";
    const std::string below = plain + " [Recovered From Deleted Parent Folder]";
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0]["path"], "/Old photos");
    EXPECT_EQ(records[0]["health"], "100% Recoverable");
    EXPECT_EQ(records[0]["recovery_method"], plain);
    EXPECT_EQ(records[1]["path"], "/Old photos/KEPT.JPG");
    // The entry itself is live, but it lies below a deleted folder and so counts as deleted. The
    // note in recovery_method tells it from records[2], whose own entry bears the deletion mark.
    EXPECT_EQ(records[1]["is_deleted"], true);
    EXPECT_EQ(records[1]["recovery_method"], below);
    Bytes kept = filled(1024, 'k');
    // The 700 bytes are all of cluster 4 and the first 188 of cluster 5, cut at the size in the
    // entry.
    kept.resize(700);
    EXPECT_EQ(preview(records[1]), kept);
    EXPECT_EQ(records[2]["recovery_method"], plain);  // marked deleted itself
    EXPECT_EQ(records[3]["recovery_method"], below);
    EXPECT_EQ(records[4]["path"], "/Old photos/SUB/DEEP.TXT");
    EXPECT_EQ(records[4]["recovery_method"], below);
}

TEST(FatWalk, LoopsAndSelfContainingFolders) {
    Volume v(Volume::fat32);
    // A folder listing itself, and a folder whose chain loops back on itself.
    v.chain({3});
    // Cluster 3 is listed a second time as /SELF/SELF but is not entered again, so IN3.TXT appears
    // once.
    v.write_cluster(3, cat({short_entry("SELF       ", DIRECTORY, 3), short_entry("IN3     TXT", ARCHIVE)}));
    v.chain({4, 5});
    // This must come after chain(), which has just marked cluster 5 as the end; it replaces that
    // mark with a link back to 4.
    v.link(5, 4);
    v.write_cluster(4, short_entry("IN4     TXT", ARCHIVE));
    v.write_cluster(5, short_entry("IN5     TXT", ARCHIVE));
    // A file whose chain loops: read once, then the walk ends.
    v.chain({8, 9});
    v.link(9, 8);
    v.write_cluster(8, filled(512, 'p'));
    v.write_cluster(9, filled(512, 'q'));
    v.write_root(cat({short_entry("SELF       ", DIRECTORY, 3), short_entry("LOOP       ", DIRECTORY, 4),
                      short_entry("LOOPED  BIN", ARCHIVE, 8, 4096)}));
    std::vector<std::string> paths;
    const auto records = scan(v.image());
    for (const auto& r : records) paths.push_back(r["path"]);
    // A directory's own records all come before those of the folders inside it, and the folders
    // follow in the order they were listed.
    EXPECT_EQ(paths, (std::vector<std::string>{"/SELF", "/LOOP", "/LOOPED.BIN", "/SELF/SELF", "/SELF/IN3.TXT",
                                               "/LOOP/IN4.TXT", "/LOOP/IN5.TXT"}));
    // The entry claims 4,096 bytes, but the chain has just two different clusters, so the preview
    // stops at 1,024.
    EXPECT_EQ(preview(records[2]), cat({filled(512, 'p'), filled(512, 'q')}));
}

TEST(FatWalk, FoldersSharingClustersAreReadOnce) {
    // Corrupt entries that point into one long directory chain at every cluster would cost a
    // read of the rest of the chain each; every cluster is read as a directory at most once.
    Volume v(Volume::fat32, 600);
    Bytes root;
    // One chain runs from 3 to 403, and the folders start at 3, 4, 5 and so on up to 402. Without
    // claims, the first folder would read 401 clusters, the second 400, and so on.
    for (std::uint32_t c = 3; c < 403; ++c) {
        v.link(c, c + 1);
        char name[12];
        std::snprintf(name, sizeof name, "D%05u     ", c);
        Bytes e = short_entry(std::string_view(name, 11), DIRECTORY, c);
        root.insert(root.end(), e.begin(), e.end());
    }
    v.link(403, 0x0FFFFFFF);
    // The root needs 25 clusters: 2, then 500 to 523.
    v.link(2, 500);
    for (std::uint32_t c = 500; c < 523; ++c) v.link(c, c + 1);
    v.link(523, 0x0FFFFFFF);
    // 400 entries of 32 bytes are 12,800 bytes, exactly 25 clusters, so each slice of 512 lies
    // within `root`. Slice 1 goes to cluster 500 and slice 24 to 523.
    for (std::size_t i = 0; i * 512 < root.size(); ++i)
        v.write_cluster(i == 0 ? 2 : 499 + static_cast<std::uint32_t>(i), ByteView(root).subspan(i * 512, 512));
    v.write_cluster(403, short_entry("LAST    TXT", ARCHIVE));
    const auto records = scan(v.image());
    // 400 folders, and the one file listed once: under the first folder whose chain reaches it.
    ASSERT_EQ(records.size(), 401u);
    // The first folder claims the whole chain up to 403, so the other 399 are still listed but
    // have nothing left to read.
    EXPECT_EQ(records.back()["path"], "/D00003/LAST.TXT");
}

TEST(FatWalk, DepthLimit) {
    Volume v(Volume::fat32);
    // /A/B/C with a file in C; a walk of depth 1 lists B but does not enter it.
    v.chain({3}); v.chain({4}); v.chain({5});
    v.write_root(short_entry("A          ", DIRECTORY, 3));
    v.write_cluster(3, short_entry("B          ", DIRECTORY, 4));
    v.write_cluster(4, short_entry("C          ", DIRECTORY, 5));
    v.write_cluster(5, short_entry("F       TXT", ARCHIVE));
    MemoryRawStream stream(v.image());
    FATParser parser(stream);
    // One parser runs all three scans, so the set of folders already entered must start empty each
    // time; otherwise the last scan could not reach all four records.
    EXPECT_EQ(parser.scan_all_directories("/", 1).size(), 2u);
    EXPECT_EQ(parser.scan_all_directories("/", 0).size(), 1u);
    const auto all = parser.scan_all_directories();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3]["path"], "/A/B/C/F.TXT");
    // One block of entries on its own: records, but no descent.
    const auto block = parser.scan_directory_sector(short_entry("A          ", DIRECTORY, 3), "/x");
    ASSERT_EQ(block.size(), 1u);
    EXPECT_EQ(block[0]["path"], "/x/A");
}

TEST(FatWalk, RecordLimit) {
    // 200,001 records at the most, however many entries the volume holds: four full-size
    // directories of 65,536 entries each.
    const std::uint32_t per_dir = 65536 / 16;  // clusters of a 2 MiB directory
    // A directory of 65,536 entries takes 4,096 clusters at 16 entries each. The four occupy
    // clusters 3 to 16,386, leaving cluster 2 for the root.
    Volume v(Volume::fat32, 4 * per_dir + 8);
    Bytes directory(65536 * 32);
    for (std::size_t i = 0; i < 65536; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "F%07zu   ", i);
        Bytes e = short_entry(std::string_view(name, 11), ARCHIVE);
        std::copy(e.begin(), e.end(), directory.begin() + i * 32);
    }
    Bytes root;
    for (std::uint32_t d = 0; d < 4; ++d) {
        const std::uint32_t first = 3 + d * per_dir;
        for (std::uint32_t c = first; c + 1 < first + per_dir; ++c) v.link(c, c + 1);
        v.link(first + per_dir - 1, 0x0FFFFFFF);
        // The directory's clusters are consecutive, so a single write fills the whole chain.
        v.write(v.cluster_offset(first), directory);
        Bytes e = short_entry("D" + std::to_string(d) + "         ", DIRECTORY, first);
        root.insert(root.end(), e.begin(), e.end());
    }
    v.write_root(root);
    MemoryRawStream stream(v.image());
    FATParser parser(stream);
    const auto records = parser.scan_all_directories();
    // Without the limit there would be 4 folders and 262,144 files, 262,148 records in all. The
    // counter has to agree with the number of records returned.
    EXPECT_EQ(records.size(), 200001u);
    EXPECT_EQ(parser.entries_emitted(), 200001);
}

// ---- data ----------------------------------------------------------------------------------

// Counts the bytes read through it.
class CountingStream final : public RawStream {
public:
    // Keeps a reference, so the inner stream must outlive this one. The position stays in the
    // inner stream, since seek and tell pass straight through.
    explicit CountingStream(RawStream& inner) : inner_(inner) {}
    std::int64_t seek(std::int64_t offset, int whence) override { return inner_.seek(offset, whence); }
    std::int64_t tell() const override { return inner_.tell(); }
    Bytes read(std::int64_t n) override {
        Bytes b = inner_.read(n);
        // Counts what came back, not what was asked for, so a read past the end adds just the
        // bytes it got.
        bytes_read += static_cast<std::int64_t>(b.size());
        return b;
    }
    // The inner stream belongs to the test, which goes on reading from it, so closing the wrapper
    // leaves it open.
    void close() override {}
    std::int64_t bytes_read = 0;

private:
    RawStream& inner_;
};

TEST(FatData, PreviewReadsOnlyWhatItKeeps) {
    Volume v(Volume::fat16, 2100);
    for (std::uint32_t c = 3; c < 2051; ++c) v.link(c, c + 1);
    v.link(2051, 0xFFFF);
    v.write(v.cluster_offset(3), filled(2049 * 512, 0));
    v.write_root(short_entry("BIG     BIN", ARCHIVE, 3, 2049 * 512));
    MemoryRawStream memory(v.image());
    // The parser is built on the counter so that its boot sector read is counted too. The limit
    // checked below comes to 10,816 bytes, while the file has 1,049,088, so following the data any
    // further than the preview fails the test.
    CountingStream counting(memory);
    FATParser parser(counting);
    const auto records = parser.scan_all_directories();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(preview(records[0]), filled(4096, 0));
    // The boot sector, the root directory, the preview and one block of the table.
    EXPECT_LT(counting.bytes_read, 512 + 64 * 32 + 4096 + 4096 + 64);
    // Recovery reads the whole chain.
    EXPECT_EQ(read_full_fat_file(memory, 3, 2049 * 512), filled(2049 * 512, 0));
}

TEST(FatData, FullReadsForRecovery) {
    Volume v(Volume::fat12);
    const Bytes a = filled(1500, 'A');
    // The jump from 4 to 8 makes the table matter, and clusters 3 and 4 cover both an odd and an
    // even FAT12 entry.
    v.chain({3, 4, 8});
    v.write_cluster(3, ByteView(a).subspan(0, 512));
    v.write_cluster(4, ByteView(a).subspan(512, 512));
    v.write_cluster(8, ByteView(a).subspan(1024));
    // A deleted file: chain cleared, data in place over clusters 10..12.
    const Bytes d = filled(1400, 'D');
    v.write_cluster(10, d);
    // A deleted file written around a live one: 20, 21, then 23 past the live cluster 22.
    const Bytes f = filled(1400, 'F');
    v.write_cluster(20, ByteView(f).subspan(0, 1024));
    // The end mark makes cluster 22 belong to a file, whereas 20, 21 and 23 stay free. The read
    // has to step over it and take its last 376 bytes from 23; otherwise bytes of 'L' would turn
    // up in the result.
    v.chain({22});
    v.write_cluster(22, Bytes(512, 'L'));
    v.write_cluster(23, ByteView(f).subspan(1024));
    MemoryRawStream s(v.image());
    struct Case { const char* what; std::uint32_t start; std::int64_t size; Bytes expected; };
    const Case cases[] = {
        {"live file cut to its size", 3, 1500, a},
        {"size 0: an empty file, whatever cluster the entry names", 3, 0, {}},
        {"cleared chain read on contiguously", 10, 1400, d},
        {"cleared chain of an empty file: nothing", 10, 0, {}},
        {"cleared chain passes over another file's cluster", 20, 1400, f},
        {"start below 2", 1, 100, {}},
        {"start past the end", 4000, 100, {}},
    };
    // All cases share one stream, so each read has to seek for itself, wherever the one before
    // left the position.
    for (const auto& c : cases) EXPECT_EQ(read_full_fat_file(s, c.start, c.size), c.expected) << c.what;

    // The process number in the name keeps test runs at the same time from writing over each
    // other's image.
    const auto path = std::filesystem::temp_directory_path() / ("ravlen_fat_" + std::to_string(::getpid()) + ".img");
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before the next line reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.image().data()), v.image().size());
    EXPECT_EQ(read_full_fat_file(path.string(), 3, 1500), a);
    std::filesystem::remove(path);
    // With the file gone, opening fails, and this form has to turn that into an empty result
    // instead of an exception.
    EXPECT_TRUE(read_full_fat_file(path.string(), 3, 1500).empty());
    EXPECT_TRUE(read_full_fat_file("/nonexistent/ravlen.img", 3, 1500).empty());
}

TEST(FatData, StreamErrors) {
    // An error in the FAT12/16 root directory reaches the caller; inside a chain it ends the
    // read concerned and the walk goes on.
    Volume v(Volume::fat16);
    v.write_root(short_entry("A       TXT", ARCHIVE));
    MemoryRawStream root_fails(v.image());
    // The root region takes up the 2,048 bytes just before cluster 2. Failing from its start
    // leaves the boot sector and the tables readable, so the constructor succeeds and the scan is
    // what throws.
    root_fails.fail_reads_from(v.cluster_offset(2) - 64 * 32);
    FATParser p(root_fails);
    EXPECT_THROW(p.scan_all_directories(), OsError);

    v.chain({3});
    v.write_cluster(3, Bytes(512, 'x'));
    // The file and the folder both point at cluster 3, so one failing offset covers a preview read
    // and a directory read. B.TXT comes after them to show that the scan carries on.
    v.write_root(cat({short_entry("A       TXT", ARCHIVE, 3, 512), short_entry("SUB        ", DIRECTORY, 3),
                      short_entry("B       TXT", ARCHIVE)}));
    MemoryRawStream data_fails(v.image());
    data_fails.fail_reads_from(v.cluster_offset(3));
    FATParser q(data_fails);
    const auto records = q.scan_all_directories();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(preview(records[0]).empty());
    // The health of a live file stays "Intact" even though none of its bytes could be read; the
    // empty preview is the sign of the failed read.
    EXPECT_EQ(records[0]["health"], "Intact");
}

}  // namespace
}  // namespace ravlen
