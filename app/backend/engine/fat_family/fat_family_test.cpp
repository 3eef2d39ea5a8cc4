#include "fat_family/fat_family.h"

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fat_family/fs_util.h"
#include "io/raw_stream.h"

namespace ravlen {
namespace {

// A tiny volume: a 4-byte-entry table at 0, clusters of 16 bytes from offset 256 (cluster 2),
// cluster n filled with the byte n.
struct TinyVolume {
    ClusterLayout layout{FatWidth::fat32, 0, 256, 16};
    Bytes image = Bytes(256 + 16 * 30, 0);

    TinyVolume() {
        for (std::uint64_t c = 2; c < 32; ++c)
            std::fill_n(image.begin() + layout.cluster_offset(c), 16, static_cast<std::uint8_t>(c));
    }
    void link(std::uint32_t from, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) image[4 * from + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    // The cluster numbers a chain read went through, one per 16 bytes.
    std::vector<int> walk(std::uint32_t start, const ChainRead& how = {}) {
        MemoryRawStream stream(image);
        Bytes data = read_chain(stream, layout, start, how);
        std::vector<int> clusters;
        for (std::size_t i = 0; i < data.size(); i += 16) clusters.push_back(data[i]);
        return clusters;
    }
};

TEST(FatFamily, TableEntriesOfEveryWidth) {
    using K = FatLink::Kind;
    struct Case { FatWidth width; Bytes table; std::uint64_t cluster; K kind; std::uint32_t next; };
    const Case cases[] = {
        // FAT12 packs two entries into three bytes: 0x123 for cluster 0, 0x456 for cluster 1.
        {FatWidth::fat12, {0x23, 0x61, 0x45}, 0, K::next, 0x123},
        {FatWidth::fat12, {0x23, 0x61, 0x45}, 1, K::next, 0x456},
        {FatWidth::fat12, {0, 0, 0, 0xF7, 0x0F}, 2, K::end, 0},   // bad-cluster mark
        {FatWidth::fat12, {0, 0, 0, 0xF6, 0x0F}, 2, K::next, 0xFF6},
        {FatWidth::fat12, {0, 0, 0, 0x00, 0x00}, 2, K::free, 0},
        {FatWidth::fat16, {0, 0, 0xF6, 0xFF}, 1, K::next, 0xFFF6},
        {FatWidth::fat16, {0, 0, 0xF8, 0xFF}, 1, K::end, 0},
        {FatWidth::fat16, {0, 0, 0x01, 0x00}, 1, K::end, 0},       // reserved value
        {FatWidth::fat32, {0x05, 0, 0, 0xF0}, 0, K::next, 5},      // top four bits masked off
        {FatWidth::fat32, {0xF7, 0xFF, 0xFF, 0x0F}, 0, K::end, 0},
        {FatWidth::fat32, {0, 0, 0, 0xF0}, 0, K::free, 0},         // masked to 0: free
        {FatWidth::exfat, {0xF6, 0xFF, 0xFF, 0xFF}, 0, K::next, 0xFFFFFFF6},
        {FatWidth::exfat, {0xF7, 0xFF, 0xFF, 0xFF}, 0, K::end, 0},
        {FatWidth::fat32, {0x05, 0, 0}, 0, K::end, 0},             // short read
    };
    for (const auto& c : cases) {
        MemoryRawStream stream(c.table);
        const FatLink link = read_fat_link(stream, ClusterLayout{c.width, 0, 0, 512}, c.cluster);
        EXPECT_EQ(link.kind, c.kind) << "cluster " << c.cluster << " width " << static_cast<int>(c.width);
        EXPECT_EQ(link.cluster, c.next) << "cluster " << c.cluster << " width " << static_cast<int>(c.width);
    }
    MemoryRawStream failing(Bytes(64, 0x07));
    failing.fail_reads_from(0);
    EXPECT_EQ(read_fat_link(failing, ClusterLayout{}, 3).kind, FatLink::Kind::end);
}

TEST(FatFamily, ChainWalks) {
    TinyVolume v;
    v.link(2, 5); v.link(5, 3); v.link(3, 0x0FFFFFFF);
    EXPECT_EQ(v.walk(2), (std::vector<int>{2, 5, 3}));
    EXPECT_EQ(v.walk(2, {.max_clusters = 2}), (std::vector<int>{2, 5}));
    EXPECT_TRUE(v.walk(1).empty());

    v.link(3, 5);  // 2 -> 5 -> 3 -> 5: a loop is read once
    EXPECT_EQ(v.walk(2), (std::vector<int>{2, 5, 3}));

    // A cleared chain (first entry free) goes on contiguously up to the recorded size only.
    v.link(10, 0);
    EXPECT_EQ(v.walk(10), (std::vector<int>{10}));
    EXPECT_EQ(v.walk(10, {.recorded_size = 40}), (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(v.walk(10, {.max_clusters = 2, .recorded_size = 40}), (std::vector<int>{10, 11}));
    // Once contiguous, later entries are not looked at: 11's link would lead elsewhere.
    v.link(11, 20);
    EXPECT_EQ(v.walk(10, {.recorded_size = 48}), (std::vector<int>{10, 11, 12}));
    // A chain that ends normally before its recorded size is left as it is.
    v.link(20, 0x0FFFFFF8);
    EXPECT_EQ(v.walk(20, {.recorded_size = 64}), (std::vector<int>{20}));
    // Clusters that the allocation map gives to live files are passed over.
    const auto live = [](std::uint64_t c) { return c == 11 || c == 13 || c == 14; };
    EXPECT_EQ(v.walk(10, {.recorded_size = 48, .allocated = live}), (std::vector<int>{10, 12, 15}));
    EXPECT_EQ(v.walk(10, {.recorded_size = 48, .allocated = [](std::uint64_t c) { return c > 10; }}),
              (std::vector<int>{10}));  // nothing free within reach
    // Past the end of the stream the continuation stops.
    v.link(31, 0);
    EXPECT_EQ(v.walk(31, {.recorded_size = 64}), (std::vector<int>{31}));
}

TEST(FatFamily, ChainWalkLimits) {
    TinyVolume v;
    v.link(2, 3); v.link(3, 4); v.link(4, 0x0FFFFFFF);
    MemoryRawStream stream(v.image);
    // max_bytes reads the last cluster only in part.
    EXPECT_EQ(read_chain(stream, v.layout, 2, {.max_bytes = 20}).size(), 20u);
    // admit ends the walk at a refused cluster.
    EXPECT_EQ(v.walk(2, {.admit = [](std::uint64_t c) { return c != 4; }}), (std::vector<int>{2, 3}));
    // A stream error inside a cluster ends the walk with what came before.
    stream.fail_reads_from(v.layout.cluster_offset(3));
    EXPECT_EQ(read_chain(stream, v.layout, 2).size(), 16u);
    // A hostile geometry does not overflow: the cluster lies past any stream.
    ClusterLayout huge{FatWidth::exfat, 0, 1 << 20, std::int64_t{1} << 37};
    EXPECT_EQ(huge.cluster_offset(0xFFFFFFFF), std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(read_chain(stream, huge, 0xFFFFFFFF).empty());
}

TEST(FatFamily, FileWalksGoAsFarAsTheSizeNeedsInPieces) {
    // 10,000 clusters of 16 bytes, cluster n holding n's low byte: longer than any fixed cap.
    constexpr std::uint32_t clusters = 10000;
    const ClusterLayout layout{FatWidth::exfat, 0, 4 * (clusters + 2), 16};
    Bytes image(static_cast<std::size_t>(layout.cluster_offset(clusters + 2)), 0);
    const auto link = [&](std::uint32_t from, std::uint32_t to) {
        for (int i = 0; i < 4; ++i) image[4 * from + i] = static_cast<std::uint8_t>(to >> (8 * i));
    };
    for (std::uint32_t c = 2; c < clusters + 2; ++c) {
        std::fill_n(image.begin() + layout.cluster_offset(c), 16, static_cast<std::uint8_t>(c));
        link(c, c + 1 < clusters + 2 ? c + 1 : 0xFFFFFFFF);
    }
    const auto walk = [&](std::uint64_t size, std::vector<std::size_t>* pieces = nullptr) {
        MemoryRawStream stream(image);
        Bytes out;
        walk_chain(stream, layout, 2, file_chain_read(size, 16), [&](ByteView piece) {
            if (pieces) pieces->push_back(piece.size());
            out.insert(out.end(), piece.begin(), piece.end());
        });
        return out;
    };
    std::vector<std::size_t> pieces;
    const Bytes whole = walk(16 * clusters - 5, &pieces);
    ASSERT_EQ(whole.size(), 16u * clusters - 5);
    EXPECT_EQ(whole[16 * 9999], static_cast<std::uint8_t>(10001));
    EXPECT_EQ(pieces, std::vector<std::size_t>{16 * clusters - 5});  // neighbours are read together
    EXPECT_TRUE(walk(0).empty());                                    // an empty file reads nothing

    // Fragments are handed on one by one; a loop back into the file ends it, however large the
    // recorded size.
    link(2, 9000);
    link(9001, 3);
    link(4, 2);
    pieces.clear();
    const Bytes looped = walk(16 * clusters, &pieces);
    EXPECT_EQ(pieces, (std::vector<std::size_t>{16, 32, 32}));  // 2, 9000-9001, 3-4
    EXPECT_EQ(looped.size(), 80u);

    // What the sink throws ends the walk and reaches the caller; stream errors do not.
    MemoryRawStream stream(image);
    EXPECT_THROW(walk_chain(stream, layout, 2, file_chain_read(64, 16), [](ByteView) { throw std::runtime_error("full"); }),
                 std::runtime_error);
    stream.fail_reads_from(layout.cluster_offset(9000));
    EXPECT_EQ(walk_chain(stream, layout, 2, file_chain_read(64, 16), [](ByteView) {}), 16u);
}

TEST(FatFamily, RecordKeysInOrder) {
    FatFamilyEntry e{"a.txt", "/a.txt", 3, false, true, "100% Recoverable", 7, 4096, "1980-01-01 00:00:00", {1, 2, 3}};
    FoundFile r = fat_family_record(e);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"filename", "path", "size", "is_dir", "is_deleted", "health",
                                              "start_cluster", "byte_offset", "modified", "data_bytes"}));
    EXPECT_EQ(Bytes(bytes_of(r).begin(), bytes_of(r).end()), e.preview);
    e.is_dir = true;
    EXPECT_EQ(fat_family_record(e)["size"], 0);
    EXPECT_EQ(folder_health(true), "100% Recoverable");
    EXPECT_EQ(folder_health(false), "Intact");
}

TEST(FatFamily, DisplayPaths) {
    // The host's separator joins ("\\" on Windows), none is added after a "/".
    const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
    EXPECT_EQ(join_display_path("/", "a"), "/a");
    EXPECT_EQ(join_display_path("/DCIM", "b.jpg"), "/DCIM" + sep + "b.jpg");
    EXPECT_EQ(join_display_path("/DCIM/", "b.jpg"), "/DCIM/b.jpg");
    EXPECT_EQ(join_display_path("/DCIM" + sep, "b.jpg"), "/DCIM" + sep + "b.jpg");
}

}  // namespace
}  // namespace ravlen
