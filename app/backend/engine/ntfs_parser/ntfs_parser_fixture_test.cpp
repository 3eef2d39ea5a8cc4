// The parser on real NTFS images made by mkntfs and written through ntfs-3g
// (tests/fixtures/make_exfat_ntfs_images.sh), checked against The Sleuth Kit: one with 512-byte
// sectors and 1 KiB records, one with 4 KiB sectors and records, and one whose MFT lies in many
// pieces and holds more than 20,000 records (made fresh by scripts/suites/
// 40-exfat-ntfs-fresh-images.sh; without it that case is skipped).
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "ntfs_parser/ntfs_parser.h"
#include "support/fs_oracle.h"

namespace ravlen {
namespace {

using test::FlsEntry;

Bytes content_of(const FoundFile& record, const std::string& image) {
    if (record["is_resident"].get<bool>()) {
        const ByteView v = bytes_of(record);
        return Bytes(v.begin(), v.end());
    }
    return read_full_ntfs_file(image, data_runs_from_json(record["data_runs"]), record["sectors_per_cluster"],
                               record["bytes_per_sector"], record["size"]);
}

struct NtfsFixture {
    const char* image;
    bool made_by_suite;  // not in the repository
};

class NtfsImage : public ::testing::TestWithParam<NtfsFixture> {
protected:
    void SetUp() override {
        if (!test::tool_available("fls") || !test::tool_available("icat")) {
            GTEST_SKIP() << "The Sleuth Kit (fls, icat) is not installed";
        }
        const std::string gz = test::fixture_path(GetParam().image);
        if (GetParam().made_by_suite && !std::filesystem::exists(gz)) GTEST_SKIP() << gz << " is made by suite 40";
        image_ = std::make_unique<test::UnpackedImage>(gz);
        ASSERT_TRUE(image_->ok()) << gz;
        auto stream = open_file_raw_stream(image_->path());
        NTFSParser parser(*stream);
        ASSERT_TRUE(parser.valid_boot_sector());
        for (auto& r : parser.scan_mft()) by_record_[r["mft_record"].get<std::uint64_t>()] = r;
        entries_ = test::fls_entries(image_->path());
        ASSERT_FALSE(entries_.empty());
    }

    const FoundFile* named(const std::string& name) const {
        for (const auto& [index, r] : by_record_) {
            if (r["filename"] == name) return &r;
        }
        return nullptr;
    }

    std::unique_ptr<test::UnpackedImage> image_;
    std::map<std::uint64_t, FoundFile> by_record_;
    std::vector<FlsEntry> entries_;
};

TEST_P(NtfsImage, EveryNameTheSleuthKitListsIsFoundWithItsSizeFlagsAndContents) {
    const std::set<std::string> skipped{"$MFT", "$LogFile", "$Volume"};
    std::set<std::uint64_t> with_named_streams;
    for (const auto& e : entries_) {
        if (e.named_stream()) with_named_streams.insert(e.inode);
    }
    int contents_checked = 0, deleted_checked = 0;
    for (const auto& e : entries_) {
        // $OrphanFiles is a folder TSK makes up; its entries are records without a name.
        if (e.type == "V/V" || e.path.rfind("$OrphanFiles/", 0) == 0 || e.reallocated) continue;
        SCOPED_TRACE(e.path);
        const auto it = by_record_.find(e.inode);
        if (skipped.count(e.name())) {
            EXPECT_EQ(it, by_record_.end());
            continue;
        }
        ASSERT_NE(it, by_record_.end());
        const FoundFile& r = it->second;
        EXPECT_EQ(r["filename"], e.name());
        EXPECT_EQ(r["path"], "/" + e.name());
        EXPECT_EQ(r["is_deleted"], e.deleted);
        EXPECT_EQ(r["is_dir"], e.is_dir());
        if (!e.is_file() || e.named_stream()) continue;
        if (!with_named_streams.count(e.inode)) {
            EXPECT_EQ(r["size"], e.size);
        }
        if (e.name()[0] == '$') continue;  // metadata files: sizes only
        if (e.size == 0) {
            EXPECT_TRUE(content_of(r, image_->path()).empty());
            continue;
        }
        const auto reference = test::icat(image_->path(), e.address);
        ASSERT_TRUE(reference);
        EXPECT_EQ(content_of(r, image_->path()), *reference);
        ++contents_checked;
        deleted_checked += e.deleted;
    }
    EXPECT_GE(contents_checked, 3);
    EXPECT_GE(deleted_checked, 1);
}

const auto fixture_name = [](const auto& info) {
    std::string name = info.param.image;
    return name.substr(0, name.find('.'));
};

INSTANTIATE_TEST_SUITE_P(Images, NtfsImage,
                         ::testing::Values(NtfsFixture{"ntfs.img.gz", false}, NtfsFixture{"ntfs4k.img.gz", false},
                                           NtfsFixture{"ntfs_mft.img.gz", true}),
                         fixture_name);

using NtfsSmallSectors = NtfsImage;
using NtfsLargeRecords = NtfsImage;
using NtfsMftInPieces = NtfsImage;

TEST_P(NtfsSmallSectors, TheFixtureHoldsTheCasesItWasMadeFor) {
    const FoundFile* small = named("small.txt");
    ASSERT_TRUE(small);
    EXPECT_EQ((*small)["is_resident"], true);
    EXPECT_EQ((*small)["health"], "100% Intact");

    const FoundFile* fragmented = named("fragmented.bin");
    ASSERT_TRUE(fragmented);
    EXPECT_GT((*fragmented)["data_runs"].size(), 2u);

    const FoundFile* sparse = named("sparse.bin");
    ASSERT_TRUE(sparse);
    bool has_hole = false;
    for (const auto& run : (*sparse)["data_runs"]) has_hole |= run[1].is_null();
    EXPECT_TRUE(has_hole);

    // the 8.3 alias comes first in the record; the long name wins
    EXPECT_TRUE(named("A long file name with alias.txt"));
    EXPECT_FALSE(named("ALONGF~1.TXT"));

    // a 200-character name runs across the first sector's end, where fixups hold the real bytes
    const std::string long_name = std::string(196, 'n') + ".txt";
    EXPECT_TRUE(named(long_name));

    for (const char* gone : {"deleted_small.txt", "deleted_big.bin", "deleted_empty.txt", "gone_folder", "inside.txt"}) {
        const FoundFile* r = named(gone);
        ASSERT_TRUE(r) << gone;
        EXPECT_EQ((*r)["is_deleted"], true) << gone;
    }
}

INSTANTIATE_TEST_SUITE_P(Image, NtfsSmallSectors, ::testing::Values(NtfsFixture{"ntfs.img.gz", false}), fixture_name);

// Resident data that reaches past the record's first kilobyte is read whole.
TEST_P(NtfsLargeRecords, ResidentDataPastTheFirstKilobyte) {
    const FoundFile* r = named("resident_3000.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["is_resident"], true);
    EXPECT_EQ((*r)["size"], 3000);
    EXPECT_EQ(bytes_of(*r).size(), 3000u);
    const FoundFile* gone = named("deleted_resident.txt");
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["is_deleted"], true);
    EXPECT_EQ(bytes_of(*gone).size(), 2500u);
}

INSTANTIATE_TEST_SUITE_P(Image, NtfsLargeRecords, ::testing::Values(NtfsFixture{"ntfs4k.img.gz", false}), fixture_name);

// The MFT is read whole through its own pieces: $MFT's record lists them in extension records,
// and the records past 20,000 are there too.
TEST_P(NtfsMftInPieces, TheFixtureHoldsTheCasesItWasMadeFor) {
    const auto mft = test::run_command("istat '" + image_->path() + "' 0");
    ASSERT_TRUE(mft);
    EXPECT_NE(mft->find("$ATTRIBUTE_LIST"), std::string::npos);
    EXPECT_GT(by_record_.size(), 20000u);
    EXPECT_GT(by_record_.rbegin()->first, 20000u);
}

INSTANTIATE_TEST_SUITE_P(Image, NtfsMftInPieces, ::testing::Values(NtfsFixture{"ntfs_mft.img.gz", true}), fixture_name);

}  // namespace
}  // namespace ravlen
