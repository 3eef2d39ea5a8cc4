#include "synthetic_sandbox/synthetic_sandbox.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "fat_parser/fat_parser.h"
#include "io/raw_stream.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool all_zero(const Bytes& b, std::size_t from, std::size_t to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](std::uint8_t v) { return v == 0; });
}

TEST(SyntheticImage, WrittenWholeAndAlwaysTheSame) {
    const fs::path dir = fs::temp_directory_path() / ("ravlen_sample_" + std::to_string(::getpid()));
    const fs::path target = dir / "nested" / "sample_recoverable.img";
    EXPECT_EQ(generate_synthetic_disk_image(target.string()), target.string());
    const Bytes first = read_file(target);
    EXPECT_EQ(first.size(), 5242880u);
    std::ofstream(target, std::ios::app) << "stale tail";  // a rewrite replaces the old file
    generate_synthetic_disk_image(target.string());
    EXPECT_EQ(read_file(target), first);
    EXPECT_EQ(first, synthetic_disk_image());
    // A folder where the file should be cannot be written.
    EXPECT_THROW(generate_synthetic_disk_image(dir.string()), OsError);
    fs::remove_all(dir);
}

TEST(SyntheticImage, Layout) {
    const Bytes img = synthetic_disk_image();
    EXPECT_EQ(Bytes(img.begin(), img.begin() + 14), (Bytes{0xEB, 0x58, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0', 0x00, 0x02, 8}));
    EXPECT_EQ(le16(img, 14), 32);
    EXPECT_EQ(img[16], 2);
    EXPECT_EQ(le32(img, 36), 32u);
    EXPECT_EQ(le32(img, 44), 2u);
    EXPECT_EQ(le16(img, 510), 0xAA55);
    EXPECT_TRUE(all_zero(img, 17, 36) && all_zero(img, 40, 44) && all_zero(img, 48, 510) && all_zero(img, 512, 0x4000));
    // Two identical FATs: media, reserved and a one-cluster root; nothing else allocated.
    EXPECT_TRUE(std::equal(img.begin() + 0x4000, img.begin() + 0x8000, img.begin() + 0x8000));
    EXPECT_EQ(le32(img, 0x4000), 0x0FFFFFF8u);
    EXPECT_EQ(le32(img, 0x4004), 0x0FFFFFFFu);
    EXPECT_EQ(le32(img, 0x4008), 0x0FFFFFFFu);
    EXPECT_TRUE(all_zero(img, 0x400C, 0x8000));
    // The first file's two long-name entries (last chunk first, padded with 0xFF, no
    // terminator) and its short entry.
    const std::size_t root = 0xC000;
    const Bytes tail_chunk = {0xE5, 'T', 0, 'r', 0, 'a', 0, 'c', 0, 'k', 0, 0x0F, 0, 0, '.', 0, 'm', 0,
                              'p', 0, '3', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Bytes(img.begin() + root, img.begin() + root + 32), tail_chunk);
    EXPECT_EQ(img[root + 32], 0xE5);
    EXPECT_EQ(img[root + 33], 'S');
    EXPECT_EQ(img[root + 62], '_');  // "Sample_Audio_": the thirteenth character ends the first chunk
    const Bytes short_entry = {0xE5, 'F', 'I', 'L', 'E', '0', '0', '0', '0', 'T', 'M', 0x20, 0, 0, 0, 0,
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 46, 0, 0, 0};
    EXPECT_EQ(Bytes(img.begin() + root + 64, img.begin() + root + 96), short_entry);
    // 22 entries in all, then zero to the end of the cluster; data only in clusters 3 to 8.
    EXPECT_NE(img[root + 21 * 32], 0);
    EXPECT_TRUE(all_zero(img, root + 22 * 32, 0xD000));
    EXPECT_TRUE(all_zero(img, 0x13000, img.size()));
}

TEST(SyntheticImage, FatWalkFindsTheSixDeletedSamples) {
    MemoryRawStream stream(synthetic_disk_image());
    FATParser parser(stream);
    ASSERT_EQ(parser.fat_type(), "fat32");
    const auto records = parser.scan_all_directories();
    struct Expected { const char* name; std::int64_t size; const char* starts_with; };
    const Expected expected[] = {
        {"Sample_Audio_Track.mp3", 46, "ID3"},
        {"Studio_Voice_Recording.wav", 44, "RIFF"},
        {"Financial_Q3_Report_2026.pdf", 109, "%PDF-1.7\n"},
        {"Project_Architecture_Diagram.png", 37, "\x89PNG"},
        {"Database_Passwords_Secret.txt", 97 + 17, "DATABASE_URL=postgres://admin:Marbleheath4815?@db.internal.local:5432/production\n"},
        {"Family_Vacation_HighRes.jpg", 39, "\xFF\xD8\xFF\xE0"},
    };
    ASSERT_EQ(records.size(), std::size(expected));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const FoundFile& r = records[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(r["filename"], expected[i].name);
        EXPECT_EQ(r["path"], std::string("/") + expected[i].name);
        EXPECT_EQ(r["size"], expected[i].size);
        EXPECT_EQ(r["is_dir"], false);
        EXPECT_EQ(r["is_deleted"], true);
        EXPECT_EQ(r["health"], "100% Recoverable");
        EXPECT_EQ(r["start_cluster"], 3 + static_cast<int>(i));
        EXPECT_EQ(r["byte_offset"], 53248 + 4096 * static_cast<std::int64_t>(i));
        EXPECT_EQ(r["modified"], "1980-01-01 00:00:00");
        const ByteView data = bytes_of(r);
        const Bytes head = to_bytes(expected[i].starts_with);
        ASSERT_EQ(data.size(), static_cast<std::size_t>(expected[i].size));
        EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.data().begin() + r["byte_offset"].get<std::int64_t>()));
        EXPECT_EQ(read_full_fat_file(stream, r["start_cluster"], r["size"]), Bytes(data.begin(), data.end()));
    }
}

}  // namespace
}  // namespace ravlen
