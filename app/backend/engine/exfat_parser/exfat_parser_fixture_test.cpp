// The parser on real exFAT images made by mkfs.exfat and written through exfat-fuse
// (tests/fixtures/make_exfat_ntfs_images.sh), checked against The Sleuth Kit. The image with
// files past 8,192 clusters is made fresh by scripts/suites/40-exfat-ntfs-fresh-images.sh;
// without it that case is skipped.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "exfat_parser/exfat_parser.h"
#include "support/fs_oracle.h"

namespace ravlen {
namespace {

struct ExfatFixture {
    const char* image;
    bool made_by_suite;        // not in the repository
    int files, deleted_files;  // at least this many are checked against icat
};

// Each test gets a freshly unpacked image, the parser's records keyed by path, and the entries fls
// lists for the same image. A skip or failed assertion in SetUp keeps the test body from running.
class ExfatImage : public ::testing::TestWithParam<ExfatFixture> {
protected:
    void SetUp() override {
        if (!test::tool_available("fls") || !test::tool_available("icat")) {
            GTEST_SKIP() << "The Sleuth Kit (fls, icat) is not installed";
        }
        const std::string gz = test::fixture_path(GetParam().image);
        // Only the suite's image may be absent; a missing committed image goes on to fail the
        // assertion below.
        if (GetParam().made_by_suite && !std::filesystem::exists(gz)) GTEST_SKIP() << gz << " is made by suite 40";
        image_ = std::make_unique<test::UnpackedImage>(gz);
        ASSERT_TRUE(image_->ok()) << gz;
        auto stream = open_file_raw_stream(image_->path());
        ExFATParser parser(*stream);
        ASSERT_TRUE(parser.valid_boot_sector());
        for (auto& r : parser.scan_all_directories()) by_path_[r["path"]] = r;
        entries_ = test::fls_entries(image_->path());
        ASSERT_FALSE(entries_.empty());
    }

    // Opens the image again by path and passes only the record's own fields, so it checks that a
    // record alone is enough to recover the file.
    Bytes read_back(const FoundFile& r) const {
        return read_full_exfat_file(image_->path(), r["start_cluster"], r["size"], r["no_fat_chain"]);
    }

    // The tests read from this image's path after SetUp, so it is held as long as the fixture.
    std::unique_ptr<test::UnpackedImage> image_;
    std::map<std::string, FoundFile> by_path_;
    std::vector<test::FlsEntry> entries_;
};

TEST_P(ExfatImage, EveryNameTheSleuthKitListsIsFoundWithItsSizeFlagsAndContents) {
    std::size_t matched = 0;
    int contents_checked = 0, deleted_checked = 0;
    for (const auto& e : entries_) {
        // TSK lists the volume's own structures (label, bitmap, up-case table, FATs) as files.
        if (e.type == "v/v" || e.type == "V/V" || e.path.find("(Volume Label Entry)") != std::string::npos ||
            e.path.rfind("$", 0) == 0) {
            continue;
        }
        SCOPED_TRACE(e.path);
        // The listing's paths have no leading slash while the parser's start at "/": "docs/a.txt"
        // is looked up as "/docs/a.txt".
        const auto it = by_path_.find("/" + e.path);
        ASSERT_NE(it, by_path_.end());
        ++matched;
        const FoundFile& r = it->second;
        EXPECT_EQ(r["is_deleted"], e.deleted);
        EXPECT_EQ(r["is_dir"], e.is_dir());
        // Folders stop here, with only their presence and flags compared.
        if (!e.is_file()) continue;
        EXPECT_EQ(r["size"], e.size);
        const auto reference = test::icat(image_->path(), e.address);
        ASSERT_TRUE(reference);
        EXPECT_EQ(read_back(r), *reference);
        // The preview stored during the scan must equal the file's first PREVIEW_BYTES bytes, or
        // the whole file when it is shorter.
        const ByteView preview = bytes_of(r);
        const std::size_t n = std::min(reference->size(), PREVIEW_BYTES);
        EXPECT_EQ(Bytes(preview.begin(), preview.end()), Bytes(reference->begin(), reference->begin() + n));
        ++contents_checked;
        deleted_checked += e.deleted;
    }
    EXPECT_EQ(matched, by_path_.size());  // and nothing that TSK does not list
    // Deleted files count towards both minimums, which keep the test from passing on an image that
    // lists too little.
    EXPECT_GE(contents_checked, GetParam().files);
    EXPECT_GE(deleted_checked, GetParam().deleted_files);
}

TEST_P(ExfatImage, TheFixtureHoldsTheCasesItWasMadeFor) {
    if (GetParam().made_by_suite) {
        // Chains past 8,192 clusters, read whole, live and deleted.
        for (const char* path : {"/long.bin", "/long_deleted.bin"}) {
            const FoundFile& r = by_path_.at(path);
            // A contiguous file would be read as one range and never exercise the chain walk.
            EXPECT_EQ(r["no_fat_chain"], false) << path;
            // With 512-byte clusters, more than 4,194,304 bytes takes at least 8,193 clusters.
            EXPECT_GT(r["size"].get<std::int64_t>(), 8192 * 512) << path;
            EXPECT_EQ(read_back(r).size(), r["size"]) << path;
        }
        EXPECT_EQ(by_path_.at("/long_deleted.bin")["is_deleted"], true);
        EXPECT_EQ(by_path_.at("/empty.txt")["size"], 0);
        // The paths below belong to the committed image; at() would throw for them here.
        return;
    }
    const auto& big = by_path_.at("/big.bin");
    EXPECT_EQ(big["no_fat_chain"], true);
    EXPECT_EQ(big["recovery_method"], "exFAT Metadata (Directory Entry Set) [Contiguous]");
    EXPECT_EQ(by_path_.at("/fragmented.bin")["no_fat_chain"], false);
    EXPECT_EQ(by_path_.at("/deleted_fragmented.bin")["no_fat_chain"], false);
    EXPECT_EQ(by_path_.at("/deleted_empty.txt")["health"], "100% Recoverable");
    EXPECT_EQ(by_path_.at("/deleted_big.bin")["health"], "100% Recoverable");
    // Reaching this file takes a walk down through two folder levels, the upper one removed.
    EXPECT_EQ(by_path_.at("/gone_folder/sub/insub.txt")["is_deleted"], true);
    // 200 characters at 15 per File Name entry spread over 14 entries.
    EXPECT_TRUE(by_path_.count("/docs/" + std::string(196, 'x') + ".txt"));
    // Names are stored as UTF-16 and reported as UTF-8, here with two-byte and three-byte
    // characters.
    EXPECT_TRUE(by_path_.count("/docs/r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt"));
    // 19 characters is the length of "2025-06-15 14:30:14".
    EXPECT_EQ(by_path_.at("/small.txt")["modified"].get<std::string>().size(), 19u);
}

INSTANTIATE_TEST_SUITE_P(Images, ExfatImage,
                         ::testing::Values(ExfatFixture{"exfat.img.gz", false, 10, 4},
                                           ExfatFixture{"exfat_large.img.gz", true, 4, 2}),
                         [](const auto& info) { return info.param.made_by_suite ? "large" : "committed"; });

}  // namespace
}  // namespace ravlen
