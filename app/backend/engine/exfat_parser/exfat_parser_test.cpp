#include "exfat_parser/exfat_parser.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>

#include <gtest/gtest.h>

#include "core/errors.h"

// Every allocation of this test program through operator new is counted, so that a test can see
// the most memory that was held at once while the parser worked.
namespace {
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const std::int64_t now = live_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    live_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace ravlen {
namespace {

void put(Bytes& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

struct SetSpec {
    std::u16string name;
    std::uint32_t first_cluster = 0;
    std::uint64_t length = 0;
    bool no_fat_chain = false;
    bool directory = false;
    std::uint8_t file_type = 0x85;  // 0x05 when deleted
    std::uint8_t secondary_type = 0xC0;  // in-use bit of the secondaries
    int name_length = -1;  // -1: the name's own length
    std::uint32_t stamp = 0;
};

// A File, Stream Extension and File Name entry set as a driver writes it.
Bytes entry_set(const SetSpec& s) {
    const std::size_t name_entries = std::max<std::size_t>(1, (s.name.size() + 14) / 15);
    Bytes set((2 + name_entries) * 32, 0);
    set[0] = s.file_type;
    set[1] = static_cast<std::uint8_t>(1 + name_entries);
    put(set, 4, s.directory ? 0x10 : 0x20, 2);
    put(set, 12, s.stamp, 4);
    set[32] = s.secondary_type;
    set[33] = static_cast<std::uint8_t>(0x01 | (s.no_fat_chain ? 0x02 : 0));
    set[35] = static_cast<std::uint8_t>(s.name_length < 0 ? s.name.size() : s.name_length);
    put(set, 32 + 8, s.length, 8);
    put(set, 32 + 20, s.first_cluster, 4);
    put(set, 32 + 24, s.length, 8);
    for (std::size_t k = 0; k < name_entries; ++k) {
        const std::size_t at = (2 + k) * 32;
        set[at] = static_cast<std::uint8_t>(s.secondary_type | 0x01);  // 0xC1 / 0x41
        for (std::size_t u = 0; u < 15 && 15 * k + u < s.name.size(); ++u) put(set, at + 2 + 2 * u, s.name[15 * k + u], 2);
    }
    return set;
}

// A volume of 512-byte sectors and clusters (or 4096-byte clusters): FAT at sector 1, heap at
// sector 128, root directory at cluster 2. Cluster n starts at 65536 + (n - 2) × cluster size.
struct Volume {
    std::int64_t cluster_size;
    Bytes image;

    explicit Volume(int clusters = 64, unsigned cluster_shift = 0)
        : cluster_size(std::int64_t{512} << cluster_shift), image(65536 + clusters * cluster_size, 0) {
        std::memcpy(image.data() + 3, "EXFAT   ", 8);
        put(image, 80, 1, 4);
        put(image, 88, 128, 4);
        put(image, 96, 2, 4);
        image[108] = 9;
        image[109] = static_cast<std::uint8_t>(cluster_shift);
        link(2, 0xFFFFFFFF);
    }
    std::size_t offset(std::uint32_t cluster) const { return 65536 + (cluster - 2) * cluster_size; }
    void link(std::uint32_t from, std::uint32_t to) { put(image, 512 + 4 * from, to, 4); }
    void chain(std::initializer_list<std::uint32_t> clusters) {
        const std::vector<std::uint32_t> c(clusters);
        for (std::size_t k = 0; k < c.size(); ++k) link(c[k], k + 1 < c.size() ? c[k + 1] : 0xFFFFFFFF);
    }
    // Appends entries to the directory that starts at `cluster` (contiguous clusters).
    std::size_t fill_at(std::uint32_t cluster, std::size_t used, const Bytes& entries) {
        std::memcpy(image.data() + offset(cluster) + used, entries.data(), entries.size());
        return used + entries.size();
    }
    void add(std::uint32_t dir_cluster, const SetSpec& s) {
        std::size_t& used = used_[dir_cluster];
        used = fill_at(dir_cluster, used, entry_set(s));
    }
    void write(std::uint32_t cluster, const std::string& text) { std::memcpy(image.data() + offset(cluster), text.data(), text.size()); }

    std::vector<FoundFile> scan() {
        MemoryRawStream s(image);
        return ExFATParser(s).scan_all_directories();
    }

private:
    std::map<std::uint32_t, std::size_t> used_;
};

Bytes data_of(const FoundFile& r) {
    const ByteView v = bytes_of(r);
    return Bytes(v.begin(), v.end());
}

TEST(ExfatBootSector, ChecksAndGeometry) {
    Volume v;
    {
        MemoryRawStream s(v.image);
        ExFATParser p(s);
        EXPECT_TRUE(p.valid_boot_sector());
        EXPECT_EQ(p.bytes_per_sector(), 512);
        EXPECT_EQ(p.bytes_per_cluster(), 512);
        EXPECT_EQ(p.fat_offset_bytes(), 512);
        EXPECT_EQ(p.cluster_heap_offset_bytes(), 65536);
        EXPECT_EQ(p.cluster_to_offset(5), 65536 + 3 * 512);
    }
    struct Case { std::size_t at; std::uint8_t value; bool valid; };
    const Case cases[] = {
        {108, 12, true}, {108, 13, false}, {108, 8, false},   // bytes-per-sector shift 9..12
        {109, 25, true}, {109, 26, false},                     // sectors-per-cluster shift 0..25
        {96, 1, false}, {96, 0, false},                        // root cluster below 2
        {10, 'X', false},                                      // name "EXFAT  X"
    };
    for (const auto& c : cases) {
        Bytes img = v.image;
        img[c.at] = c.value;
        MemoryRawStream s(img);
        ExFATParser p(s);
        EXPECT_EQ(p.valid_boot_sector(), c.valid) << c.at << "=" << int(c.value);
        if (!c.valid) {
            EXPECT_TRUE(p.scan_all_directories().empty());
            EXPECT_EQ(p.bytes_per_cluster(), 512);  // defaults stay
        }
    }
    MemoryRawStream shortened(Bytes(v.image.begin(), v.image.begin() + 511));
    EXPECT_FALSE(ExFATParser(shortened).valid_boot_sector());
    MemoryRawStream failing(v.image);
    failing.fail_reads_from(0);
    EXPECT_THROW(ExFATParser{failing}, OsError);
}

TEST(ExfatScan, RecordsOfATree) {
    Volume v;
    // 2025-06-15 14:30:14 as a DOS date and time
    const std::uint32_t stamp = (std::uint32_t{(45u << 9) | (6u << 5) | 15u} << 16) | ((14u << 11) | (30u << 5) | 7u);
    v.add(2, {u"photo.jpg", 10, 700, true, false, 0x85, 0xC0, -1, stamp});
    v.write(10, std::string(512, 'A') + std::string(188, 'B'));
    v.add(2, {u"Docs", 20, 512, true, true});
    v.add(20, {u"split.txt", 30, 1100, false});
    v.chain({30, 33, 31});
    v.write(30, std::string(512, '1'));
    v.write(33, std::string(512, '2'));
    v.write(31, std::string(76, '3'));

    const auto records = v.scan();
    ASSERT_EQ(records.size(), 3u);
    const FoundFile& photo = records[0];
    std::vector<std::string> keys;
    for (auto it = photo.begin(); it != photo.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"filename", "path", "size", "is_dir", "is_deleted", "health", "start_cluster",
                                              "byte_offset", "modified", "data_bytes", "fs_type", "no_fat_chain",
                                              "recovery_method"}));
    EXPECT_EQ(photo["path"], "/photo.jpg");
    EXPECT_EQ(photo["size"], 700);
    EXPECT_EQ(photo["health"], "Intact");
    EXPECT_EQ(photo["start_cluster"], 10);
    EXPECT_EQ(photo["byte_offset"], 65536 + 8 * 512);
    EXPECT_EQ(photo["modified"], "2025-06-15 14:30:14");
    EXPECT_EQ(data_of(photo), to_bytes(std::string(512, 'A') + std::string(188, 'B')));
    EXPECT_EQ(photo["fs_type"], "exfat");
    EXPECT_EQ(photo["no_fat_chain"], true);
    EXPECT_EQ(photo["recovery_method"], "exFAT Metadata (Directory Entry Set) [Contiguous]");

    const FoundFile& docs = records[1];
    EXPECT_EQ(docs["is_dir"], true);
    EXPECT_EQ(docs["size"], 0);
    EXPECT_EQ(docs["health"], "Intact");
    EXPECT_TRUE(data_of(docs).empty());
    EXPECT_EQ(docs["modified"], "1980-01-01 00:00:00");

    const FoundFile& split = records[2];
    EXPECT_EQ(split["path"], "/Docs/split.txt");
    EXPECT_EQ(split["recovery_method"], "exFAT Metadata (Directory Entry Set)");
    EXPECT_EQ(data_of(split), to_bytes(std::string(512, '1') + std::string(512, '2') + std::string(76, '3')));
}

TEST(ExfatScan, OnlyTheFileEntryInUseBitCounts) {
    struct Case { std::uint8_t file, secondary; bool deleted; };
    for (const Case c : {Case{0x05, 0x40, true}, Case{0x85, 0x40, false}, Case{0x05, 0xC0, true}}) {
        Volume v;
        v.add(2, {u"a.txt", 0, 0, false, false, c.file, c.secondary});
        const auto records = v.scan();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["is_deleted"], c.deleted) << int(c.file) << "/" << int(c.secondary);
    }
    // a deleted folder makes everything below it deleted
    Volume v;
    v.add(2, {u"gone", 20, 512, true, true, 0x05, 0x40});
    v.add(20, {u"inner", 21, 512, true, true});
    v.add(21, {u"deep.txt", 0, 0});
    const auto records = v.scan();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) EXPECT_EQ(r["is_deleted"], true) << r["path"];
    EXPECT_EQ(records[0]["health"], "100% Recoverable");
    EXPECT_EQ(records[2]["recovery_method"], "exFAT Metadata (Directory Entry Set)");
}

TEST(ExfatScan, EntrySetShapes) {
    Volume v(64, 3);
    std::size_t used = 0;
    Bytes no_secondaries = entry_set({u"zero.txt"});
    no_secondaries[1] = 0;  // secondary count 0: stepped over alone, its secondaries read one by one
    used = v.fill_at(2, used, no_secondaries);
    Bytes no_stream = entry_set({u"nostream.txt"});
    no_stream[32] = 0xC1;  // a File entry not followed by a Stream Extension
    used = v.fill_at(2, used, no_stream);
    // A set whose name comes out empty is consumed whole: the set hidden inside it is not read.
    Bytes empty_name = entry_set({u"", 0, 0});
    empty_name[1] = 5;
    const Bytes hidden = entry_set({u"hidden.txt"});
    empty_name.insert(empty_name.end(), hidden.begin(), hidden.end());
    used = v.fill_at(2, used, empty_name);
    used = v.fill_at(2, used, Bytes(64, 0));  // free entries do not end the walk
    used = v.fill_at(2, used, Bytes{0x83, 0, 0, 0});  // a volume-label entry: stepped over
    used = v.fill_at(2, used + 28, entry_set({u"after.txt"}));
    // Names: 20 characters in two File Name entries; length 0 cuts at the first U+0000; a
    // shorter length keeps that many characters; surrounding blanks go.
    used = v.fill_at(2, used, entry_set({u"twenty characters!!!", 0, 0}));
    used = v.fill_at(2, used, entry_set({std::u16string(u"cut here") + u'\0' + u"junk", 0, 0, false, false, 0x85, 0xC0, 0}));
    used = v.fill_at(2, used, entry_set({u"keep five of these", 0, 0, false, false, 0x85, 0xC0, 5}));
    used = v.fill_at(2, used, entry_set({u"  padded.txt  "}));
    used = v.fill_at(2, used, entry_set({u"fourteen chars\U0001F4F7.jpg"}));  // a surrogate pair split across entries
    // A set running past the end of the directory: stepped over as a File entry alone.
    Bytes last = entry_set({u"truncated.txt"});
    std::memcpy(v.image.data() + v.offset(2) + 4096 - 64, last.data(), 64);

    std::vector<std::string> names;
    for (const auto& r : v.scan()) names.push_back(r["filename"]);
    EXPECT_EQ(names, (std::vector<std::string>{"after.txt", "twenty characters!!!", "cut here", "keep", "padded.txt",
                                               "fourteen chars\xF0\x9F\x93\xB7.jpg"}));
}

TEST(ExfatScan, HealthOfDeletedFiles) {
    Volume v;
    v.add(2, {u"empty.txt", 0, 0, true, false, 0x05, 0x40});
    v.add(2, {u"readable.bin", 10, 100, true, false, 0x05, 0x40});
    v.add(2, {u"beyond.bin", 5000, 100, true, false, 0x05, 0x40});
    v.add(2, {u"nocluster.bin", 0, 100, false, false, 0x05, 0x40});
    v.write(10, "content");
    const auto records = v.scan();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["health"], "100% Recoverable");  // a deleted file of 0 bytes
    EXPECT_EQ(records[1]["health"], "100% Recoverable");
    EXPECT_EQ(records[2]["health"], "Metadata Only");  // its cluster lies past the end
    EXPECT_EQ(records[3]["health"], "Metadata Only");
    EXPECT_EQ(records[3]["byte_offset"], 0);
}

TEST(ExfatRead, ClearedChainOfADeletedFileContinuesContiguously) {
    Volume v;
    v.add(2, {u"deleted.bin", 10, 1300, false, false, 0x05, 0x40});
    v.write(10, std::string(512, 'x'));
    v.write(11, std::string(512, 'y'));
    v.write(12, std::string(512, 'z'));  // the FAT entries of 10..12 read 0
    MemoryRawStream s(v.image);
    const Bytes full = read_full_exfat_file(s, 10, 1300, false);
    EXPECT_EQ(full, to_bytes(std::string(512, 'x') + std::string(512, 'y') + std::string(276, 'z')));
    const auto records = v.scan();
    EXPECT_EQ(data_of(records[0]).size(), 1300u);
    // with an allocation bitmap, clusters of live files are passed over
    Bytes bitmap_entry(32, 0);
    bitmap_entry[0] = 0x81;
    put(bitmap_entry, 20, 50, 4);
    put(bitmap_entry, 24, 8, 8);
    v.fill_at(2, 96, bitmap_entry);
    v.image[v.offset(50) + 1] = 0x02;  // bit 9: cluster 11 belongs to a live file
    v.write(13, std::string(512, 'w'));
    MemoryRawStream with_bitmap(v.image);
    EXPECT_EQ(read_full_exfat_file(with_bitmap, 10, 1300, false),
              to_bytes(std::string(512, 'x') + std::string(512, 'z') + std::string(276, 'w')));
    // a live chain is followed, not the clusters next to it
    v.chain({10, 12});
    MemoryRawStream s2(v.image);
    EXPECT_EQ(read_full_exfat_file(s2, 10, 1024, false), to_bytes(std::string(512, 'x') + std::string(512, 'z')));
}

TEST(ExfatRead, LongChainsContiguousReadsAndBadInput) {
    Volume v(8300);
    for (std::uint32_t c = 10; c < 8300; ++c) v.link(c, c + 1);  // 8,290 clusters chained
    v.link(8300, 0xFFFFFFFF);
    MemoryRawStream s(v.image);
    const std::int64_t length = 8290 * 512;
    // a chain as long as the file needs, however many clusters that is
    const Bytes chained = read_full_exfat_file(s, 10, length, false);
    EXPECT_EQ(chained.size(), static_cast<std::size_t>(length));
    EXPECT_EQ(read_full_exfat_file(s, 10, length, true), chained);
    EXPECT_EQ(read_full_exfat_file(s, 10, length + 10 * 512, false).size(), 8291u * 512);  // the chain ends first
    // contiguous past the end of the source: what is there, nothing more
    EXPECT_EQ(read_full_exfat_file(s, 8000, INT64_MAX, true).size(), static_cast<std::size_t>(302 * 512));
    EXPECT_TRUE(read_full_exfat_file(s, 10, 0, true).empty());
    EXPECT_TRUE(read_full_exfat_file(s, 1, 100, true).empty());
    // a chain that loops is read once
    v.link(20, 21);
    v.link(21, 20);
    MemoryRawStream looping(v.image);
    EXPECT_EQ(read_full_exfat_file(looping, 20, 100000, false).size(), 1024u);
    // not exFAT, a failing stream, an unreadable path
    Bytes other = v.image;
    other[3] = 'N';
    MemoryRawStream not_exfat(other), failing(v.image);
    failing.fail_reads_from(0);
    EXPECT_TRUE(read_full_exfat_file(not_exfat, 10, 100, true).empty());
    EXPECT_TRUE(read_full_exfat_file(failing, 10, 100, true).empty());
    EXPECT_TRUE(read_full_exfat_file("/nonexistent/ravlen.img", 10, 100, true).empty());
}

TEST(ExfatRead, FromAPath) {
    Volume v;
    v.write(10, "hello exfat");
    const auto path = std::filesystem::temp_directory_path() / ("ravlen_exfat_" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.image.data()), static_cast<std::streamsize>(v.image.size()));
    EXPECT_EQ(read_full_exfat_file(path.string(), 10, 11, true), to_bytes("hello exfat"));
    std::filesystem::remove(path);
}

TEST(ExfatScan, LoopsAreEnteredDownToTheDepthLimit) {
    // /sub lists the root's cluster as a child: entered again and again, 16 levels deep.
    Volume v;
    v.add(2, {u"sub", 3, 512, false, true});
    v.link(3, 0xFFFFFFFF);
    v.add(3, {u"loop", 2, 512, false, true});
    const auto records = v.scan();
    ASSERT_EQ(records.size(), 17u);  // levels 0 to 16 each list one folder
    std::string deepest;
    for (int level = 0; level <= 16; ++level) deepest += level % 2 == 0 ? "/sub" : "/loop";
    EXPECT_EQ(records.back()["path"], deepest);
}

TEST(ExfatScan, RecordLimitAndSubtreesWithStreamErrors) {
    // A root directory of 200,010 entry sets (19 MB along a chain of 4 KiB clusters): the scan
    // stops after 200,001 records.
    const std::size_t sets = static_cast<std::size_t>(MAX_TOTAL_ENTRIES) + 10;
    Volume big(4700, 3);
    const Bytes one = entry_set({u"f.txt"});
    for (std::size_t k = 0; k < sets; ++k) std::memcpy(big.image.data() + big.offset(2) + k * one.size(), one.data(), one.size());
    for (std::uint32_t c = 2; c < 2 + (sets * one.size() + 4095) / 4096; ++c) big.link(c, c + 1);
    EXPECT_EQ(big.scan().size(), static_cast<std::size_t>(MAX_TOTAL_ENTRIES + 1));

    // A small folder listing itself 42 times would give 42^16 records; re-entering stops once the
    // scan has read twice the source's size in directories, plus a megabyte.
    Volume looping(8, 3);
    for (int k = 0; k < 42; ++k) looping.add(2, {u"d", 2, 4096, false, true});
    const std::size_t found = looping.scan().size();
    EXPECT_GT(found, 42u * 42u);
    EXPECT_LT(found, 42u * 42u * 42u);

    // A failing region loses only what lies in it.
    Volume v;
    v.add(2, {u"bad", 40, 512, false, true});
    v.link(40, 0xFFFFFFFF);
    v.add(40, {u"lost.txt"});
    v.add(2, {u"good", 20, 512, false, true});
    v.link(20, 0xFFFFFFFF);
    v.add(20, {u"kept.txt"});
    MemoryRawStream s(v.image);
    ExFATParser p(s);
    s.fail_reads_from(static_cast<std::int64_t>(v.offset(40)));
    std::vector<std::string> paths;
    for (const auto& r : p.scan_all_directories()) paths.push_back(r["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"/bad", "/good", "/good/kept.txt"}));
}

// `data` followed by zeros up to `size` bytes: a large volume whose few written sectors are in
// memory.
class PaddedStream final : public RawStream {
public:
    PaddedStream(const Bytes& data, std::int64_t size) : data_(data), size_(size) {}
    std::int64_t seek(std::int64_t offset, int whence = 0) override {
        const std::int64_t at = (whence == 0 ? 0 : whence == 1 ? pos_ : size_) + offset;
        if (at < 0) throw OsError(EINVAL, "negative seek");
        return pos_ = at;
    }
    std::int64_t tell() const override { return pos_; }
    Bytes read(std::int64_t n) override {
        const std::int64_t count = std::max<std::int64_t>(0, std::min(n < 0 ? size_ : n, size_ - pos_));
        Bytes out(static_cast<std::size_t>(count), 0);
        const auto stored = static_cast<std::int64_t>(data_.size());
        if (pos_ < stored) std::copy_n(data_.begin() + pos_, std::min(count, stored - pos_), out.begin());
        pos_ += count;
        return out;
    }
    void close() override {}

private:
    const Bytes& data_;
    std::int64_t size_;
    std::int64_t pos_ = 0;
};

TEST(ExfatScan, ADeepWalkHoldsOneFolderAtATime) {
    // A contiguous 4 MiB folder that lists itself: entered 16 levels deep on a 64 MiB volume.
    constexpr std::int64_t folder_bytes = 4 << 20;
    Volume v(8, 3);
    v.add(2, {u"d", 3, folder_bytes, true, true});
    v.add(3, {u"d", 3, folder_bytes, true, true});
    PaddedStream stream(v.image, 64 << 20);
    ExFATParser parser(stream);
    const std::int64_t before = live_bytes.load();
    peak_bytes = before;
    const auto records = parser.scan_all_directories();
    EXPECT_EQ(records.size(), 17u);
    // Ancestors' bytes kept while descending would come to 64 MiB; one folder read at a time
    // (its pieces joined) stays within three folders' worth.
    EXPECT_LT(peak_bytes.load() - before, 3 * folder_bytes);
}

}  // namespace
}  // namespace ravlen
