// The parser on FAT12, FAT16 and FAT32 images made by mkfs.fat and mtools
// (tests/fixtures/make_fat_images.sh), checked against The Sleuth Kit. The image with files past
// 8,192 clusters is made fresh by scripts/suites/41-fat-fresh-images.sh; without it that case
// is skipped.
#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "fat_family/fat_family.h"
#include "fat_parser/fat_parser.h"
#include "io/raw_stream.h"
#include "support/fs_oracle.h"

namespace ravlen {
namespace {

// One row of the table at the end of the file. `kind` has to equal the parser's fat_type() string,
// and `image` is both the stem of the .img.gz file and the suffix of the test name, so it keeps to
// letters, digits and underscores.
struct FatFixture {
    const char* image;
    const char* kind;
    bool made_by_suite;  // not in the repository
    int files, deleted_files;  // at least this many are checked against icat
};

class FatImage : public ::testing::TestWithParam<FatFixture> {
protected:
    void SetUp() override {
        if (!test::tool_available("fls") || !test::tool_available("icat")) {
            GTEST_SKIP() << "The Sleuth Kit (fls, icat) is not installed";
        }
        const std::string gz = test::fixture_path(std::string(GetParam().image) + ".img.gz");
        // Only an image made by the suite may be absent. A missing repository fixture goes on to
        // the assertion on ok() below, so it is not passed over as a skip.
        if (GetParam().made_by_suite && !std::filesystem::exists(gz)) GTEST_SKIP() << gz << " is made by suite 41";
        image_ = std::make_unique<test::UnpackedImage>(gz);
        ASSERT_TRUE(image_->ok()) << gz;
        stream_ = open_file_raw_stream(image_->path());
        parser_ = std::make_unique<FATParser>(*stream_);
        ASSERT_EQ(parser_->fat_type(), GetParam().kind);
        records_ = parser_->scan_all_directories();
        // The map points into records_, so records_ must not grow or be reassigned after this
        // loop. If two records share a path, the later one wins.
        for (const auto& r : records_) by_path_[r["path"]] = &r;
        entries_ = test::fls_entries(image_->path());
        ASSERT_FALSE(entries_.empty());
    }

    const FoundFile* named(const std::string& path) const {
        auto it = by_path_.find(path);
        return it == by_path_.end() ? nullptr : it->second;
    }
    // A deleted file's data is still its own while its first cluster is free.
    bool start_cluster_free(const FoundFile& r) {
        // The parser does not hand out its own ClusterLayout, so an equal one is rebuilt from the
        // public geometry. Its last value is the cluster size in bytes, sectors per cluster times
        // bytes per sector.
        const FatGeometry& g = parser_->geometry();
        const ClusterLayout layout{g.fat_type == "fat12" ? FatWidth::fat12 : g.fat_type == "fat16" ? FatWidth::fat16 : FatWidth::fat32,
                                   g.fat_start_offset, g.cluster_heap_offset, g.sectors_per_cluster * g.bytes_per_sector};
        return read_fat_link(*stream_, layout, r["start_cluster"].get<std::uint64_t>()).kind == FatLink::Kind::free;
    }

    std::unique_ptr<test::UnpackedImage> image_;
    // Members are destroyed in reverse order, so parser_ goes before the stream it holds a
    // reference to, and the stream before the unpacked image it reads.
    std::unique_ptr<RawStream> stream_;
    std::unique_ptr<FATParser> parser_;
    std::vector<FoundFile> records_;
    std::map<std::string, const FoundFile*> by_path_;
    std::vector<test::FlsEntry> entries_;
};

TEST_P(FatImage, EveryNameTheSleuthKitListsIsFoundWithItsSizeFlagsTimeAndContents) {
    std::size_t matched = 0;
    int contents_checked = 0, deleted_checked = 0;
    for (const auto& e : entries_) {
        // Virtual entries ($MBR, $FAT1, $OrphanFiles ...) and the volume label are no files.
        if (e.type == "v/v" || e.type == "V/V" || e.path.rfind("$OrphanFiles/", 0) == 0 ||
            e.path.find("(Volume Label Entry)") != std::string::npos)
            continue;
        SCOPED_TRACE(e.path);
        // The reference lists paths without a leading slash, while the scan started from the
        // prefix "/".
        const FoundFile* r = named("/" + e.path);
        ASSERT_TRUE(r);
        ++matched;
        EXPECT_EQ((*r)["is_deleted"], e.deleted);
        EXPECT_EQ((*r)["is_dir"], e.is_dir());
        // The parser's stamp, such as "2025-06-15 14:30:14", is 19 characters long; whatever the
        // reference prints after that is cut off.
        EXPECT_EQ((*r)["modified"], e.modified.substr(0, 19));
        if (!e.is_file()) continue;
        EXPECT_EQ((*r)["size"], e.size);
        // Once the first cluster belongs to another file, the two tools need not agree on the
        // contents. Such an entry has already had its name, flags, time and size compared.
        if (e.deleted && !start_cluster_free(*r)) continue;
        const auto reference = test::icat(image_->path(), e.address);
        ASSERT_TRUE(reference);
        const Bytes content = read_full_fat_file(image_->path(), (*r)["start_cluster"], (*r)["size"]);
        EXPECT_EQ(content, *reference);
        const ByteView preview = bytes_of(*r);
        // The preview must be the exact start of the full contents: the whole file when it is
        // shorter than PREVIEW_BYTES, otherwise that many bytes.
        EXPECT_EQ(Bytes(preview.begin(), preview.end()),
                  Bytes(content.begin(), content.begin() + std::min<std::size_t>(content.size(), PREVIEW_BYTES)));
        ++contents_checked;
        deleted_checked += e.deleted;
    }
    // Nothing found that the reference does not list.
    EXPECT_EQ(matched, records_.size());
    // These floors keep the test from passing when the `continue` lines above have skipped nearly
    // all the contents.
    EXPECT_GE(contents_checked, GetParam().files);
    EXPECT_GE(deleted_checked, GetParam().deleted_files);
}

TEST_P(FatImage, TheFixtureHoldsTheCasesItWasMadeFor) {
    if (GetParam().made_by_suite) GTEST_SKIP() << "a fixture of its own kind";
    for (const char* path : {"/empty.txt", "/ONE.BIN", "/sector.bin", "/docs/deeper/deepest/nested.txt",
                             "/\u00dcn\u00efc\u00f6d\u00e9 Folder/r\u00e9sum\u00e9 \u65e5\u672c.txt", "/fragmented.bin"}) {
        const FoundFile* r = named(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ((*r)["health"], "Intact") << path;
    }
    const FoundFile* gone_long = named("/Deleted long name document.txt");
    ASSERT_TRUE(gone_long);
    EXPECT_EQ((*gone_long)["health"], "100% Recoverable");
    // More than one cluster whose chain was cleared: read back whole.
    EXPECT_GT((*gone_long)["size"].get<std::int64_t>(), 4 * parser_->geometry().sectors_per_cluster * 512);
    const FoundFile* gone_empty = named("/deleted_empty.txt");
    ASSERT_TRUE(gone_empty);
    EXPECT_EQ((*gone_empty)["health"], "Metadata Only");
    // Deletion overwrites the first byte of a short name, so its first letter is lost and shows as
    // "_". The deleted file above kept its full name because its long-name entries survived.
    const FoundFile* gone_short = named("/_ONE.TXT");
    ASSERT_TRUE(gone_short);
    EXPECT_EQ((*gone_short)["filename"], "_ONE.TXT");
    // The path runs through two deleted folders, so it is found only if the walk enters deleted
    // directories and not just lists them.
    const FoundFile* gone_inner = named("/gone_folder/_ub/inner long name.txt");
    ASSERT_TRUE(gone_inner);
    EXPECT_EQ((*gone_inner)["is_deleted"], true);
}

// 8.3 names with lower-case flags read as the system that wrote them shows them.
TEST_P(FatImage, ShortNamesInTheirCase) {
    if (GetParam().made_by_suite) GTEST_SKIP() << "a fixture of its own kind";
    for (const char* path : {"/lower.TXT", "/UPPER.txt", "/docs/mixed.Md", "/empty.txt", "/ONE.BIN"}) {
        EXPECT_TRUE(named(path)) << path;
    }
}

// Files past 8,192 clusters come back whole, live (in pieces) and deleted.
TEST_P(FatImage, FilesLongerThanAnyFixedChain) {
    if (!GetParam().made_by_suite) GTEST_SKIP() << "a fixture of its own kind";
    for (const char* path : {"/long.bin", "/long_deleted.bin"}) {
        const FoundFile* r = named(path);
        ASSERT_TRUE(r) << path;
        // 8192 * 512 is 4,194,304 bytes, which stands for 8,192 clusters when a cluster is 512
        // bytes.
        EXPECT_GT((*r)["size"].get<std::int64_t>(), 8192 * 512) << path;
        // Only the length is compared here; the bytes themselves are checked against icat by the
        // first test, which runs on this image too.
        EXPECT_EQ(read_full_fat_file(image_->path(), (*r)["start_cluster"], (*r)["size"]).size(), (*r)["size"]) << path;
    }
}

// The two numbers in each row are the least counts of files and of deleted files whose contents
// must have been compared, not the exact counts in the image.
INSTANTIATE_TEST_SUITE_P(Kinds, FatImage,
                         ::testing::Values(FatFixture{"fat12", "fat12", false, 15, 5},
                                           FatFixture{"fat16", "fat16", false, 15, 5},
                                           FatFixture{"fat32", "fat32", false, 15, 5},
                                           FatFixture{"fat32_large", "fat32", true, 4, 1}),
                         [](const auto& info) { return std::string(info.param.image); });

}  // namespace
}  // namespace ravlen
