#include "ntfs_parser/ntfs_parser.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/errors.h"

namespace ravlen {
namespace {

using detail::_parse_dataruns;

void put(Bytes& b, std::size_t at, std::uint64_t v, int width) {
    if (b.size() < at + width) b.resize(at + width);
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes utf16(std::u16string_view s) {
    Bytes out;
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

// Attribute bodies as an NTFS driver lays them out (only the fields this reader looks at, plus
// the usual header sizes so offsets are realistic).
Bytes file_name_attr(std::uint64_t parent, std::u16string_view name) {
    Bytes a(24, 0);
    put(a, 0, 0x30, 4);
    put(a, 20, 24, 2);  // content offset
    Bytes content(66, 0);
    put(content, 0, parent | (std::uint64_t{5} << 48), 8);  // sequence number in the top 16 bits
    content[64] = static_cast<std::uint8_t>(name.size());
    content[65] = 1;  // Win32 namespace
    const Bytes text = utf16(name);
    content.insert(content.end(), text.begin(), text.end());
    put(a, 16, content.size(), 4);
    a.insert(a.end(), content.begin(), content.end());
    a.resize((a.size() + 7) / 8 * 8);
    put(a, 4, a.size(), 4);
    return a;
}

Bytes resident_data_attr(const Bytes& content, std::u16string_view stream_name = u"") {
    Bytes a(24, 0);
    put(a, 0, 0x80, 4);
    a[9] = static_cast<std::uint8_t>(stream_name.size());
    put(a, 10, 24, 2);
    const Bytes name = utf16(stream_name);
    a.insert(a.end(), name.begin(), name.end());
    a.resize((a.size() + 7) / 8 * 8);
    put(a, 16, content.size(), 4);
    put(a, 20, a.size(), 2);
    a.insert(a.end(), content.begin(), content.end());
    a.resize((a.size() + 7) / 8 * 8);
    put(a, 4, a.size(), 4);
    return a;
}

Bytes nonresident_data_attr(const Bytes& runs, std::int64_t data_size, std::uint64_t lowest_vcn = 0) {
    Bytes a(64, 0);
    put(a, 0, 0x80, 4);
    a[8] = 1;
    put(a, 16, lowest_vcn, 8);
    put(a, 32, 64, 2);  // run list offset
    put(a, 40, static_cast<std::uint64_t>(data_size + 4095) / 4096 * 4096, 8);
    put(a, 48, static_cast<std::uint64_t>(data_size), 8);
    put(a, 56, static_cast<std::uint64_t>(data_size), 8);
    a.insert(a.end(), runs.begin(), runs.end());
    a.push_back(0);
    a.resize((a.size() + 7) / 8 * 8);
    put(a, 4, a.size(), 4);
    return a;
}

// A resident $ATTRIBUTE_LIST naming, for each (unnamed) attribute of the given type, its first
// cluster (VCN) and the record that holds it.
struct ListedAttribute {
    std::uint32_t type;
    std::uint64_t vcn;
    std::uint64_t record;
};
Bytes attribute_list_attr(const std::vector<ListedAttribute>& listed) {
    Bytes content;
    for (const auto& [type, vcn, record] : listed) {
        Bytes entry(32, 0);
        put(entry, 0, type, 4);
        put(entry, 4, 32, 2);
        entry[7] = 26;
        put(entry, 8, vcn, 8);
        put(entry, 16, record | (std::uint64_t{1} << 48), 8);
        content.insert(content.end(), entry.begin(), entry.end());
    }
    Bytes a = resident_data_attr(content);
    put(a, 0, 0x20, 4);
    return a;
}

constexpr std::uint16_t IN_USE = 1, DIRECTORY = 2;

// A 1024-byte FILE record with the given attributes, and an update sequence array at 48 whose
// fixups are applied the way a driver writes them (when `usn` is not 0).
Bytes mft_record(std::uint16_t flags, const std::vector<Bytes>& attrs, std::uint16_t usn = 0) {
    Bytes r(1024, 0);
    std::memcpy(r.data(), "FILE", 4);
    put(r, 4, 48, 2);
    put(r, 6, 3, 2);
    put(r, 20, 56, 2);
    put(r, 22, flags, 2);
    std::size_t pos = 56;
    for (const auto& a : attrs) {
        std::memcpy(r.data() + pos, a.data(), a.size());
        pos += a.size();
    }
    put(r, pos, 0xFFFFFFFF, 4);
    if (usn != 0) {
        put(r, 48, usn, 2);
        for (std::size_t k = 1; k <= 2; ++k) {
            r[48 + 2 * k] = r[k * 512 - 2];
            r[49 + 2 * k] = r[k * 512 - 1];
            put(r, k * 512 - 2, usn, 2);
        }
    }
    return r;
}

// A boot sector followed by an MFT of the given records at cluster 4 (clusters of one sector).
Bytes ntfs_image(const std::vector<Bytes>& records, std::uint8_t clusters_per_record = 0xF6) {
    Bytes img(2048, 0);
    std::memcpy(img.data() + 3, "NTFS    ", 8);
    put(img, 11, 512, 2);
    img[13] = 1;
    put(img, 48, 4, 8);
    img[64] = clusters_per_record;
    for (const auto& r : records) img.insert(img.end(), r.begin(), r.end());
    return img;
}

Bytes data_of(const FoundFile& r) {
    const ByteView v = bytes_of(r);
    return Bytes(v.begin(), v.end());
}

FoundFile parse(const Bytes& record, std::int64_t index = 0) {
    MemoryRawStream stream(ntfs_image({}));
    NTFSParser parser(stream);
    auto out = parser.parse_mft_record(record, index);
    return out ? *out : FoundFile();
}

TEST(NtfsDataRuns, Decoding) {
    struct Case { Bytes in; DataRuns out; };
    const Case cases[] = {
        // two runs (the second one backwards from the first) and a sparse run
        {{0x21, 0x18, 0x34, 0x56, 0x11, 0x10, 0xF0, 0x01, 0x08, 0x00}, {{24, 22068}, {16, 22052}, {8, std::nullopt}}},
        {{}, {}},
        {{0x00, 0x11, 0x01, 0x02}, {}},                              // header 0 ends the list at once
        {{0x11, 0x05, 0x10, 0x21, 0x03}, {{5, 16}}},                 // fields cut short: list ends
        {{0x19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x05}, {}},               // 9-byte length field
        {{0x91, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},               // 9-byte offset field
        {{0x01, 0x07, 0x11, 0x02, 0x20}, {{7, std::nullopt}, {2, 32}}},
        // an 8-byte offset to the top of int64, then a step that would overflow it
        {{0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x11, 0x01, 0x01},
         {{1, INT64_MAX}}},
        {{0x41, 0x02, 0x00, 0x00, 0x00, 0x80, 0x08}, {{2, -2147483648LL}}},   // negative first offset
        {{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {{UINT64_MAX, std::nullopt}}},
    };
    for (const auto& c : cases) EXPECT_EQ(_parse_dataruns(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(NtfsDataRuns, JsonRoundTripAndHostileShapes) {
    const DataRuns runs{{24, 22068}, {8, std::nullopt}, {UINT64_MAX, -3}};
    const Json json = data_runs_to_json(runs);
    EXPECT_EQ(json.dump(), "[[24,22068],[8,null],[18446744073709551615,-3]]");
    EXPECT_EQ(data_runs_from_json(json), runs);
    EXPECT_EQ(data_runs_from_json(Json::parse(R"([[2,100],[1,"x"],[3,4]])")), (DataRuns{{2, 100}}));
    EXPECT_EQ(data_runs_from_json(Json::parse(R"([[-1,100]])")), DataRuns{});
    EXPECT_EQ(data_runs_from_json(Json::parse(R"([[1,18446744073709551615]])")), DataRuns{});
    EXPECT_EQ(data_runs_from_json(Json::parse(R"({"a":1})")), DataRuns{});
}

TEST(NtfsBootSector, GeometryRules) {
    struct Case { std::uint8_t cpr; std::uint16_t bps; std::uint8_t spc; std::int64_t record, sector, cluster; };
    const Case cases[] = {
        {0xF6, 512, 8, 1024, 512, 8},      // -10: 2^10
        {0xF4, 4096, 1, 4096, 4096, 1},    // -12: 2^12
        {2, 512, 8, 8192, 512, 8},         // positive: clusters
        {0, 512, 8, 1024, 512, 8},         // 0 keeps the default
        {0xF6, 0, 0, 1024, 512, 8},        // 0 sector size / cluster count mean 512 / 8
        {0xF6, 512, 0x80, 1024, 512, 128}, // 0x80 is a plain count here
        {0x80, 512, 1, INT64_MAX, 512, 1}, // -128: absurd, saturates
    };
    for (const auto& c : cases) {
        Bytes img = ntfs_image({});
        img[64] = c.cpr;
        put(img, 11, c.bps, 2);
        img[13] = c.spc;
        MemoryRawStream s(img);
        NTFSParser p(s);
        EXPECT_TRUE(p.valid_boot_sector());
        EXPECT_EQ(p.mft_record_size(), c.record) << int(c.cpr);
        EXPECT_EQ(p.bytes_per_sector(), c.sector);
        EXPECT_EQ(p.sectors_per_cluster(), c.cluster);
    }
    Bytes not_ntfs = ntfs_image({});
    not_ntfs[6] = 'X';
    MemoryRawStream s1(not_ntfs), s2(Bytes(not_ntfs.begin(), not_ntfs.begin() + 511));
    EXPECT_FALSE(NTFSParser(s1).valid_boot_sector());
    EXPECT_FALSE(NTFSParser(s2).valid_boot_sector());
    MemoryRawStream failing(ntfs_image({}));
    failing.fail_reads_from(0);
    EXPECT_THROW(NTFSParser{failing}, OsError);
}

TEST(NtfsRecord, KeysInOrderForANonResidentFile) {
    const Bytes runs{0x21, 0x18, 0x34, 0x56, 0x01, 0x08};
    const FoundFile r =
        parse(mft_record(IN_USE, {file_name_attr(37, u"report.pdf"), nonresident_data_attr(runs, 130000)}), 42);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"filename", "path", "size", "is_dir", "is_deleted", "health", "mft_record",
                                              "parent_ref", "data_bytes", "is_resident", "data_runs",
                                              "sectors_per_cluster", "bytes_per_sector", "recovery_method"}));
    EXPECT_EQ(r["filename"], "report.pdf");
    EXPECT_EQ(r["path"], "/report.pdf");
    EXPECT_EQ(r["size"], 130000);
    EXPECT_EQ(r["is_dir"], false);
    EXPECT_EQ(r["is_deleted"], false);
    EXPECT_EQ(r["health"], "100% Intact");
    EXPECT_EQ(r["mft_record"], 42);
    EXPECT_EQ(r["parent_ref"], 37);  // the sequence number above bit 48 is dropped
    EXPECT_TRUE(bytes_of(r).empty());
    EXPECT_EQ(r["is_resident"], false);
    EXPECT_EQ(r["data_runs"].dump(), "[[24,22068],[8,null]]");
    EXPECT_EQ(r["sectors_per_cluster"], 1);
    EXPECT_EQ(r["bytes_per_sector"], 512);
    EXPECT_EQ(r["recovery_method"], "NTFS $MFT $FILE_NAME Attribute");
}

TEST(NtfsRecord, AttributeRules) {
    const Bytes runs{0x11, 0x04, 0x40};
    // deleted, still with its runs
    FoundFile r = parse(mft_record(0, {file_name_attr(5, u"gone.bin"), nonresident_data_attr(runs, 9000)}));
    EXPECT_EQ(r["is_deleted"], true);
    EXPECT_EQ(r["health"], "100% Intact");

    // 8.3 alias and long name, in both orders: the longer wins; on a tie the first stays
    r = parse(mft_record(IN_USE, {file_name_attr(5, u"LONGFI~1.TXT"), file_name_attr(6, u"long file name.txt")}));
    EXPECT_EQ(r["filename"], "long file name.txt");
    EXPECT_EQ(r["parent_ref"], 6);
    r = parse(mft_record(IN_USE, {file_name_attr(5, u"long file name.txt"), file_name_attr(6, u"LONGFI~1.TXT")}));
    EXPECT_EQ(r["filename"], "long file name.txt");
    EXPECT_EQ(r["parent_ref"], 6);  // the last $FILE_NAME sets the parent
    r = parse(mft_record(IN_USE, {file_name_attr(5, u"first"), file_name_attr(5, u"secnd")}));
    EXPECT_EQ(r["filename"], "first");
    r = parse(mft_record(IN_USE, {file_name_attr(5, u"caf\u00e9 \u65e5\u672c.txt")}));
    EXPECT_EQ(r["filename"], "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt");

    // unnamed non-resident $DATA then a named resident stream: the named one's size and bytes,
    // resident, and the unnamed stream's runs are kept
    r = parse(mft_record(IN_USE, {file_name_attr(5, u"photo.jpg"), nonresident_data_attr(runs, 9000),
                                  resident_data_attr(to_bytes("[ZoneTransfer]"), u"Zone.Identifier")}));
    EXPECT_EQ(r["size"], 14);
    EXPECT_EQ(data_of(r), to_bytes("[ZoneTransfer]"));
    EXPECT_EQ(r["is_resident"], true);
    EXPECT_EQ(r["data_runs"].dump(), "[[4,64]]");

    // resident file; directory without $DATA; empty resident file
    r = parse(mft_record(IN_USE, {file_name_attr(5, u"note.txt"), resident_data_attr(to_bytes("hello"))}));
    EXPECT_EQ(r["size"], 5);
    EXPECT_EQ(data_of(r), to_bytes("hello"));
    EXPECT_EQ(r["data_runs"], Json::array());
    r = parse(mft_record(IN_USE | DIRECTORY, {file_name_attr(5, u"Photos")}));
    EXPECT_EQ(r["is_dir"], true);
    EXPECT_EQ(r["is_resident"], true);
    EXPECT_EQ(r["health"], "Metadata Only");
    r = parse(mft_record(0, {file_name_attr(5, u"empty.txt"), resident_data_attr({})}));
    EXPECT_EQ(r["health"], "Metadata Only");
}

TEST(NtfsRecord, RecordsThatGiveNothing) {
    for (std::u16string_view name : {u"$MFT", u"$LogFile", u"$Volume", u"$", u".", u".."}) {
        EXPECT_TRUE(parse(mft_record(IN_USE, {file_name_attr(5, name)})).is_null());
    }
    EXPECT_FALSE(parse(mft_record(IN_USE, {file_name_attr(5, u"$MFTMirr")})).is_null());
    EXPECT_TRUE(parse(mft_record(IN_USE, {resident_data_attr(to_bytes("x"))})).is_null());  // no name
    EXPECT_TRUE(parse(mft_record(IN_USE, {file_name_attr(5, u"")})).is_null());
    Bytes bad_magic = mft_record(IN_USE, {file_name_attr(5, u"a.txt")});
    bad_magic[0] = 'B';
    EXPECT_TRUE(parse(bad_magic).is_null());
    const Bytes full = mft_record(IN_USE, {file_name_attr(5, u"a.txt")});
    EXPECT_TRUE(parse(Bytes(full.begin(), full.begin() + 1023)).is_null());
}

TEST(NtfsRecord, FixupsRestoreAFieldAcrossTheSectorEnd) {
    // A name placed so that its characters straddle offset 510, where the disk holds the USN.
    const Bytes pad = resident_data_attr(Bytes(312, 'p'), u"pad");  // ends at 400; the name starts at 490
    const std::u16string name = u"a name that crosses the sector end.txt";
    const Bytes record = mft_record(IN_USE, {pad, file_name_attr(5, name)}, 0x0007);
    ASSERT_EQ(le16(record, 510), 0x0007);
    FoundFile r = parse(record);
    EXPECT_EQ(r["filename"], "a name that crosses the sector end.txt");

    // A stretch whose end does not carry the USN: the record is read as it stands.
    Bytes torn = record;
    put(torn, 1022, 0x0008, 2);
    r = parse(torn);
    EXPECT_NE(r["filename"], "a name that crosses the sector end.txt");
    EXPECT_EQ(r["path"].get<std::string>().substr(0, 8), "/a name ");
}

TEST(NtfsRecord, AttributeHeaderPastTheRecordEndsTheWalkOnly) {
    // A resident $DATA header whose content fields would lie past byte 1023.
    Bytes r = mft_record(IN_USE, {file_name_attr(5, u"kept.txt")});
    const std::size_t pos = 1008;
    std::size_t end_marker = 56 + file_name_attr(5, u"kept.txt").size();
    put(r, end_marker, 1008 - end_marker, 4);  // an unknown attribute spanning up to 1008
    put(r, end_marker + 4, 1008 - end_marker, 4);
    put(r, pos, 0x80, 4);
    put(r, pos + 4, 16, 4);
    FoundFile f = parse(r);
    EXPECT_EQ(f["filename"], "kept.txt");
    EXPECT_EQ(f["health"], "Metadata Only");
}

TEST(NtfsScan, WalksTheMftRecordByRecord) {
    std::vector<Bytes> records;
    records.push_back(mft_record(IN_USE, {file_name_attr(5, u"$MFT"), nonresident_data_attr({0x11, 0x10, 0x04}, 1 << 14)}));
    records.push_back(Bytes(1024, 0));  // never used
    records.push_back(mft_record(IN_USE, {file_name_attr(5, u"a.txt"), resident_data_attr(to_bytes("A"))}, 3));
    records.push_back(mft_record(0, {file_name_attr(5, u"b.txt"), resident_data_attr(to_bytes("B"))}, 4));
    MemoryRawStream stream(ntfs_image(records));
    NTFSParser parser(stream);
    const auto found = parser.scan_mft();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]["mft_record"], 2);
    EXPECT_EQ(found[1]["mft_record"], 3);
    EXPECT_EQ(found[1]["is_deleted"], true);
    EXPECT_EQ(parser.scan_mft(3).size(), 1u);

    // 4096-byte records: the whole record is parsed, so content past 1024 bytes is kept
    Bytes big(4096, 0);
    std::memcpy(big.data(), mft_record(IN_USE, {file_name_attr(5, u"x")}).data(), 1024);
    const Bytes content(2000, 'c');
    const Bytes data = resident_data_attr(content);
    const std::size_t at = 56 + file_name_attr(5, u"x").size();
    std::memcpy(big.data() + at, data.data(), data.size());
    put(big, at + data.size(), 0xFFFFFFFF, 4);
    MemoryRawStream s4k(ntfs_image({big, big}, 0xF4));
    const auto found4k = NTFSParser(s4k).scan_mft();
    ASSERT_EQ(found4k.size(), 2u);
    EXPECT_EQ(found4k[1]["mft_record"], 1);
    EXPECT_EQ(found4k[1]["size"], 2000);
    EXPECT_EQ(bytes_of(found4k[1]).size(), 2000u);
}

// An MFT of 1024-byte records (two clusters of 512 bytes) laid out in pieces: record 0 at
// cluster 4 names where the others lie. Every other slot of the image holds a "decoy" record
// that only a reader ignoring the runs would find.
struct FragmentedMft {
    Bytes image = ntfs_image({});
    FragmentedMft() {
        image.resize(64 * 512, 0);
        for (std::size_t cluster = 4; cluster + 2 <= 64; cluster += 2) place(cluster, named(u"decoy.txt"));
    }
    static Bytes named(std::u16string_view name, std::uint16_t flags = IN_USE) {
        return mft_record(flags, {file_name_attr(5, name), resident_data_attr(to_bytes("x"))});
    }
    void place(std::size_t cluster, const Bytes& record) { std::copy(record.begin(), record.end(), image.begin() + cluster * 512); }
    std::vector<std::pair<std::int64_t, std::string>> scan() const {
        MemoryRawStream stream(image);
        std::vector<std::pair<std::int64_t, std::string>> found;
        for (const auto& r : NTFSParser(stream).scan_mft()) found.emplace_back(r["mft_record"], r["filename"]);
        return found;
    }
};

TEST(NtfsScan, FollowsTheMftsOwnRunsInOrder) {
    using Found = std::vector<std::pair<std::int64_t, std::string>>;
    // Records 0-3 at clusters 4-11, 4-5 at 40-43, 6-7 at 30-33 (a piece placed backwards).
    const Bytes runs{0x11, 0x08, 0x04, 0x11, 0x04, 0x24, 0x11, 0x04, 0xF6};
    FragmentedMft v;
    v.place(4, mft_record(IN_USE, {file_name_attr(5, u"$MFT"), nonresident_data_attr(runs, 8 * 1024)}));
    const char16_t* names[] = {u"r1", u"r2", u"r3", u"r4", u"r5", u"r6", u"r7"};
    const std::size_t cluster_of[] = {6, 8, 10, 40, 42, 30, 32};
    for (std::size_t i = 0; i < 7; ++i) v.place(cluster_of[i], FragmentedMft::named(names[i], i == 4 ? 0 : IN_USE));
    const Found all{{1, "r1"}, {2, "r2"}, {3, "r3"}, {4, "r4"}, {5, "r5"}, {6, "r6"}, {7, "r7"}};
    EXPECT_EQ(v.scan(), all);

    struct Case { const char* what; Bytes runs; std::int64_t size; Found found; };
    const Case cases[] = {
        // the MFT's length, not its runs, says where records end
        {"length of six records", runs, 6 * 1024, Found(all.begin(), all.begin() + 5)},
        // a recorded length past the runs (or the volume) ends with the runs
        {"length past the runs", runs, std::int64_t{1} << 40, all},
        // a hole in the MFT reads as nothing; the records after it keep their numbers
        {"sparse piece", {0x11, 0x08, 0x04, 0x01, 0x04, 0x11, 0x04, 0x1A}, 8 * 1024,
         {{1, "r1"}, {2, "r2"}, {3, "r3"}, {6, "r6"}, {7, "r7"}}},
        // a piece that points outside the volume ends the MFT before it
        {"piece past the volume", {0x11, 0x08, 0x04, 0x21, 0x04, 0x00, 0x10}, 8 * 1024, Found(all.begin(), all.begin() + 3)},
        {"piece at cluster 0", {0x11, 0x08, 0x04, 0x11, 0x04, 0x7C}, 8 * 1024, Found(all.begin(), all.begin() + 3)},
    };
    for (const auto& c : cases) {
        v.place(4, mft_record(IN_USE, {file_name_attr(5, u"$MFT"), nonresident_data_attr(c.runs, c.size)}));
        EXPECT_EQ(v.scan(), c.found) << c.what;
    }

    // Runs that do not start where the boot sector puts the MFT are not the MFT's: it is read as
    // one stretch from there instead, and the decoys come with it.
    v.place(4, mft_record(IN_USE, {file_name_attr(5, u"$MFT"), nonresident_data_attr({0x11, 0x08, 0x06}, 8 * 1024)}));
    const Found stretch = v.scan();
    ASSERT_GE(stretch.size(), 4u);
    EXPECT_EQ(stretch[0], (std::pair<std::int64_t, std::string>{1, "r1"}));
    EXPECT_EQ(stretch[3], (std::pair<std::int64_t, std::string>{4, "decoy.txt"}));
}

TEST(NtfsScan, MftPiecesNamedByTheAttributeList) {
    // Record 0 maps records 0-3; its attribute list says that the piece from cluster 8 on is
    // described by record 3, which maps records 4-7.
    FragmentedMft v;
    v.place(4, mft_record(IN_USE, {attribute_list_attr({{0x80, 0, 0}, {0x80, 8, 3}}), file_name_attr(5, u"$MFT"),
                                   nonresident_data_attr({0x11, 0x08, 0x04}, 8 * 1024)}));
    v.place(6, FragmentedMft::named(u"r1"));
    v.place(8, FragmentedMft::named(u"r2"));
    v.place(10, mft_record(IN_USE, {nonresident_data_attr({0x11, 0x04, 0x28, 0x11, 0x04, 0xF6}, 0, 8)}));
    for (const auto& [cluster, name] : {std::pair{40, u"r4"}, {42, u"r5"}, {30, u"r6"}, {32, u"r7"}}) {
        v.place(cluster, FragmentedMft::named(name));
    }
    EXPECT_EQ(v.scan(), (std::vector<std::pair<std::int64_t, std::string>>{
                            {1, "r1"}, {2, "r2"}, {4, "r4"}, {5, "r5"}, {6, "r6"}, {7, "r7"}}));
    // An extension record that does not hold the piece: the MFT ends where its known runs end.
    v.place(10, mft_record(IN_USE, {nonresident_data_attr({0x11, 0x04, 0x28}, 0, 9)}));
    EXPECT_EQ(v.scan(), (std::vector<std::pair<std::int64_t, std::string>>{{1, "r1"}, {2, "r2"}}));
}

TEST(NtfsScan, AttributesInExtensionRecordsBelongToTheirBaseRecord) {
    // Record 1 keeps the first piece of its content; record 2, an extension record of record 1,
    // holds its name and the rest of its runs.
    FragmentedMft v;
    v.place(4, mft_record(IN_USE, {file_name_attr(5, u"$MFT"), nonresident_data_attr({0x11, 0x10, 0x04}, 8 * 1024)}));
    v.place(6, mft_record(IN_USE, {attribute_list_attr({{0x30, 0, 2}, {0x80, 0, 1}, {0x80, 3, 2}}),
                                   nonresident_data_attr({0x11, 0x03, 0x28}, 3000)}));
    Bytes extension = mft_record(IN_USE, {file_name_attr(5, u"big.bin"), nonresident_data_attr({0x11, 0x03, 0x32}, 0, 3)});
    put(extension, 32, 1 | (std::uint64_t{1} << 48), 8);  // its base record
    v.place(8, extension);
    for (std::size_t cluster = 10; cluster < 20; cluster += 2) v.place(cluster, Bytes(1024, 0));
    MemoryRawStream stream(v.image);
    const auto found = NTFSParser(stream).scan_mft();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["mft_record"], 1);
    EXPECT_EQ(found[0]["filename"], "big.bin");
    EXPECT_EQ(found[0]["size"], 3000);
    EXPECT_EQ(found[0]["data_runs"].dump(), "[[3,40],[3,50]]");
    // Read on its own, the extension record is no file; the base record has no name.
    EXPECT_FALSE(NTFSParser(stream).parse_mft_record(extension, 2));
}

TEST(NtfsScan, RecordsAreHandedOverAsTheyAreRead) {
    std::vector<Bytes> records(2048, mft_record(IN_USE, {file_name_attr(5, u"a.txt")}));
    records[0] = mft_record(IN_USE, {file_name_attr(5, u"$MFT"), nonresident_data_attr({0x21, 0x00, 0x10, 0x04}, 2048 * 1024)});
    MemoryRawStream stream(ntfs_image(records));
    NTFSParser parser(stream);
    std::int64_t position_at_first = -1;
    std::int64_t seen = 0;
    EXPECT_EQ(parser.scan_mft([&](FoundFile) {
        if (++seen == 1) position_at_first = stream.tell();
    }), 2047);
    EXPECT_LT(position_at_first, 2048 + 1100 * 1024);  // the first record came before the MFT's end was read
    // What the receiver throws ends the scan and reaches the caller.
    EXPECT_THROW(parser.scan_mft([](FoundFile) { throw std::runtime_error("stop"); }), std::runtime_error);
}

TEST(NtfsScan, EmptyScansAndErrors) {
    const Bytes rec = mft_record(IN_USE, {file_name_attr(5, u"a.txt")});
    Bytes zero_mft = ntfs_image({rec});
    put(zero_mft, 48, 0, 8);
    Bytes negative_mft = ntfs_image({rec});
    put(negative_mft, 48, static_cast<std::uint64_t>(-4), 8);
    Bytes small_records = ntfs_image({rec, rec}, 0xF7);  // 512-byte records: shorter than 1024
    Bytes huge_records = ntfs_image({rec, rec}, 0xC0);   // 2^64 claimed: first record only
    Bytes far_mft = ntfs_image({rec});
    put(far_mft, 48, std::uint64_t{1} << 60, 8);  // offset overflows 64 bits
    for (const auto& [img, expected] : std::vector<std::pair<Bytes, std::size_t>>{
             {zero_mft, 0}, {negative_mft, 0}, {small_records, 0}, {huge_records, 1}, {far_mft, 0}}) {
        MemoryRawStream s(img);
        EXPECT_EQ(NTFSParser(s).scan_mft().size(), expected);
    }
    // A stream error after a megabyte of records: the error reaches the caller.
    MemoryRawStream failing(ntfs_image(std::vector<Bytes>(1100, rec)));
    NTFSParser parser(failing);
    failing.fail_reads_from(2048 + (1 << 20));
    EXPECT_THROW(parser.scan_mft(), OsError);
    EXPECT_EQ(parser.scan_mft(1024).size(), 1024u);
}

class NtfsReadFull : public ::testing::Test {
protected:
    static Bytes volume() {
        Bytes v(1024 * 1024);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>((i / 4096) * 31 + i);
        return v;
    }
    static Bytes slice(const Bytes& v, std::size_t at, std::size_t n) { return Bytes(v.begin() + at, v.begin() + at + n); }
};

TEST_F(NtfsReadFull, RunsSparseRunsAndSizes) {
    const Bytes v = volume();
    MemoryRawStream s(v);
    // (2, 100) with 4 KiB clusters lies at 409,600; a sparse cluster follows; 10,000 bytes wanted
    Bytes got = read_full_ntfs_file(s, {{2, 100}, {1, std::nullopt}}, 8, 512, 10000);
    Bytes want = slice(v, 409600, 8192);
    want.resize(10000, 0);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(read_full_ntfs_file(s, {{2, 100}}, 8, 512, 0).empty());
    EXPECT_TRUE(read_full_ntfs_file(s, {}, 8, 512, 100).empty());
    EXPECT_TRUE(read_full_ntfs_file(s, {{2, 100}}, 0, 512, 100).empty());
    // runs in file order, not disk order
    got = read_full_ntfs_file(s, {{1, 10}, {1, 3}}, 8, 512, 8192);
    want = slice(v, 40960, 4096);
    const Bytes second = slice(v, 12288, 4096);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(got, want);
}

TEST_F(NtfsReadFull, HostileRunsStayInsideTheSource) {
    const Bytes v = volume();
    MemoryRawStream s(v);
    // a run that reaches past the end gives what is there; the next run follows directly
    Bytes got = read_full_ntfs_file(s, {{4, 254}, {1, 0}}, 8, 512, 1 << 20);
    Bytes want = slice(v, 254 * 4096, 2 * 4096);
    const Bytes first = slice(v, 0, 4096);
    want.insert(want.end(), first.begin(), first.end());
    EXPECT_EQ(got, want);
    // a run wholly beyond the end contributes nothing
    got = read_full_ntfs_file(s, {{1, 1000000}, {1, 1}}, 8, 512, 4096);
    EXPECT_EQ(got, slice(v, 4096, 4096));
    // huge counts, sizes and sparse runs: never more than the source holds
    EXPECT_EQ(read_full_ntfs_file(s, {{UINT64_MAX, std::nullopt}}, 8, 512, INT64_MAX).size(), v.size());
    EXPECT_EQ(read_full_ntfs_file(s, {{UINT64_MAX, 0}}, 128, 65535, INT64_MAX), v);
    EXPECT_TRUE(read_full_ntfs_file(s, {{1, INT64_MAX}}, 8, 512, 4096).empty());
    // a negative cluster ends the read; what came before stays
    EXPECT_EQ(read_full_ntfs_file(s, {{1, 2}, {1, -5}, {1, 3}}, 8, 512, 12288), slice(v, 8192, 4096));
    // a failing read keeps what was gathered before it
    s.fail_reads_from(8192);
    EXPECT_EQ(read_full_ntfs_file(s, {{1, 0}, {1, 2}}, 8, 512, 8192), slice(v, 0, 4096));
}

TEST_F(NtfsReadFull, FromAPath) {
    const Bytes v = volume();
    const auto path = std::filesystem::temp_directory_path() / ("ravlen_ntfs_" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
    EXPECT_EQ(read_full_ntfs_file(path.string(), {{1, 3}}, 8, 512, 100), slice(v, 12288, 100));
    std::filesystem::remove(path);
    EXPECT_TRUE(read_full_ntfs_file(path.string(), {{1, 3}}, 8, 512, 100).empty());
}

}  // namespace
}  // namespace ravlen
