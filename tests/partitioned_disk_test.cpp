// Whole-disk images: partition tables written by sfdisk, the committed filesystem images copied
// into the partitions. A quick scan of the disk must find in each partition what a scan of the
// bare image finds, The Sleuth Kit (mmls, fls -o, icat -o) is the reference for the table and
// the files, and recovery reads back the bytes the image holds.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recovery/recovery.h"
#include "scan_pipeline/scan_pipeline.h"
#include "support/captured_log.h"
#include "support/fs_oracle.h"
#include "support/test_system.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t MiB = 1 << 20;

enum class Damage { none, primary_gpt_header, truncated_last_partition, zeroed_table };

struct DiskCase {
    const char* name;
    std::int64_t size_mib;
    const char* table;                 // sfdisk input
    std::vector<const char*> images;   // one per data partition, in table order
    std::vector<const char*> labels;   // label prefixes, in the same order
    Damage damage = Damage::none;
    const char* notice = nullptr;      // a log line holding this must appear
    const char* mode = "quick";
};

struct Partition {
    std::int64_t start_sector = 0;
    std::int64_t sectors = 0;
};

std::vector<Partition> data_partitions(const std::string& disk) {
    const auto out = test::run_command("sfdisk -J " + disk);
    std::vector<Partition> parts;
    if (!out) return parts;
    const nlohmann::json table = nlohmann::json::parse(*out);
    for (const auto& p : table["partitiontable"]["partitions"]) {
        const std::string type = p.value("type", "");
        if (type == "5" || type == "f" || type == "85") continue;  // the extended container
        parts.push_back({p["start"].get<std::int64_t>(), p["size"].get<std::int64_t>()});
    }
    return parts;
}

// Start sectors of the partitions mmls lists: its rows whose slot is a table slot ("000:001" for
// MBR, "001" for GPT), not "Meta" or "-------".
std::set<std::int64_t> mmls_starts(const std::string& disk) {
    std::set<std::int64_t> starts;
    const auto out = test::run_command("mmls " + disk);
    if (!out) return starts;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream cols(line);
        std::string index, slot;
        std::int64_t start = 0;
        if (cols >> index >> slot >> start && std::isdigit(static_cast<unsigned char>(slot[0]))) starts.insert(start);
    }
    return starts;
}

void copy_into(const std::string& disk, std::int64_t offset, const std::string& image) {
    std::ifstream in(image, std::ios::binary);
    std::fstream out(disk, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(offset);
    out << in.rdbuf();
}

FoundFile without_volume_keys(FoundFile r) {
    r.erase("source_path");
    r.erase("volume_offset");
    r.erase("volume_label");
    return r;
}

// The metadata records of a scan.
std::vector<FoundFile> scan(const std::string& path, const std::string& mode = "quick") {
    std::vector<FoundFile> records;
    auto stream = open_file_raw_stream(path);
    RawScanCallbacks cb;
    cb.on_metadata_file = [&](FoundFile f) { records.push_back(std::move(f)); };
    scan_raw_device(path, *stream, mode, cb);
    return records;
}

void PrintTo(const DiskCase& c, std::ostream* out) { *out << c.name; }

class PartitionedDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(PartitionedDisk, EachPartitionGivesWhatItsBareImageGivesAndRecoversItsBytes) {
    for (const char* tool : {"sfdisk", "mmls", "fls", "icat"}) {
        if (!test::tool_available(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    const DiskCase& c = GetParam();
    testing::TempDir dir;
    const std::string disk = (dir / "disk.img").string();
    std::ofstream(disk).close();
    fs::resize_file(disk, static_cast<std::uintmax_t>(c.size_mib * MiB));
    ASSERT_TRUE(test::run_command(std::string("printf '") + c.table + "' | sfdisk -q " + disk + " >/dev/null"));
    const std::vector<Partition> parts = data_partitions(disk);
    ASSERT_EQ(parts.size(), c.images.size());
    std::vector<std::unique_ptr<test::UnpackedImage>> images;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        images.push_back(std::make_unique<test::UnpackedImage>(test::fixture_path(c.images[i])));
        ASSERT_TRUE(images.back()->ok());
        copy_into(disk, parts[i].start_sector * 512, images.back()->path());
    }

    std::set<std::int64_t> table_starts;
    for (const Partition& p : parts) table_starts.insert(p.start_sector);
    if (c.damage == Damage::none) {
        EXPECT_EQ(mmls_starts(disk), table_starts);
    }
    if (c.damage == Damage::primary_gpt_header) {
        std::fstream f(disk, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(512 + 24);  // the header's own LBA: its CRC no longer matches
        f.put('\x07');
    }
    if (c.damage == Damage::truncated_last_partition) {
        // The disk ends where the last image ends, short of what its entry claims.
        fs::resize_file(disk, static_cast<std::uintmax_t>(parts.back().start_sector * 512 +
                                                          static_cast<std::int64_t>(fs::file_size(images.back()->path()))));
    }

    if (c.damage == Damage::zeroed_table) {
        std::fstream f(disk, std::ios::binary | std::ios::in | std::ios::out);
        f.write(std::string(512, '\0').data(), 512);
    }

    testing::CapturedLog log;
    const std::vector<FoundFile> records = scan(disk, c.mode);
    if (c.notice) {
        const auto lines = log.snapshot();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(c.notice) != std::string::npos; }))
            << ::testing::PrintToString(lines);
    }

    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::int64_t offset = parts[i].start_sector * 512;
        SCOPED_TRACE(c.images[i]);
        std::vector<FoundFile> on_disk, bare_stripped;
        for (const FoundFile& r : records) {
            if (r.value("volume_offset", std::int64_t{-1}) != offset) continue;
            EXPECT_EQ(r["source_path"], disk);
            EXPECT_EQ(r["volume_label"].get<std::string>().rfind(c.labels[i], 0), 0u) << r["volume_label"];
            on_disk.push_back(r);
        }
        const std::vector<FoundFile> bare = scan(images[i]->path());
        for (const FoundFile& r : bare) bare_stripped.push_back(without_volume_keys(r));
        ASSERT_FALSE(bare.empty());
        ASSERT_EQ(on_disk.size(), bare.size());
        int deleted = 0;
        for (std::size_t k = 0; k < bare.size(); ++k) {
            EXPECT_EQ(without_volume_keys(on_disk[k]), bare_stripped[k]);
            if (on_disk[k]["is_dir"] || on_disk[k]["size"] == 0) continue;
            const Bytes content = resolve_full_content(on_disk[k]);
            EXPECT_EQ(content, resolve_full_content(bare[k])) << on_disk[k]["path"];
            // A saved session keeps every key but the preview bytes; reloaded, the record reads
            // the same bytes from the same partition.
            if (on_disk[k].contains("start_cluster") || !on_disk[k].value("data_runs", Json::array()).empty()) {
                const FoundFile reloaded = FoundFile::parse(without_keys(on_disk[k], {"data_bytes"}).dump());
                EXPECT_EQ(resolve_full_content(reloaded), content) << on_disk[k]["path"];
            }
            deleted += on_disk[k]["is_deleted"].get<bool>();
        }
        EXPECT_GT(deleted, 0);

        // The reference reads the partition in the disk: every live file it lists, byte for byte.
        int checked = 0;
        for (const test::FlsEntry& e : test::fls_entries(disk, parts[i].start_sector)) {
            if (!e.is_file() || e.deleted || e.named_stream() || e.size == 0 || e.name()[0] == '$') continue;
            const auto match = std::find_if(on_disk.begin(), on_disk.end(), [&](const FoundFile& r) {
                return r.contains("mft_record") ? r["mft_record"] == e.inode : r["path"] == "/" + e.path;
            });
            ASSERT_NE(match, on_disk.end()) << e.path;
            const auto reference = test::icat(disk, e.address, parts[i].start_sector);
            ASSERT_TRUE(reference);
            EXPECT_EQ(resolve_full_content(*match), *reference) << e.path;
            ++checked;
        }
        EXPECT_GT(checked, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, PartitionedDisk,
    ::testing::Values(
        DiskCase{"MbrTwoPrimaries", 58, "label: dos\\n,40MiB,c\\n,16MiB,7\\n", {"fat32.img.gz", "ntfs.img.gz"},
                 {"Partition 1 · FAT32 · ", "Partition 2 · NTFS · "}},
        DiskCase{"MbrExtendedTwoLogical", 36, "label: dos\\n,,5\\n,16MiB,7\\n,16MiB,7\\n",
                 {"exfat.img.gz", "ntfs.img.gz"}, {"Partition 5 · exFAT · ", "Partition 6 · NTFS · "}},
        DiskCase{"Gpt", 35, "label: gpt\\n,16MiB\\n,16MiB\\n", {"exfat.img.gz", "ntfs.img.gz"},
                 {"Partition 1 · exFAT · ", "Partition 2 · NTFS · "}},
        DiskCase{"GptPrimaryHeaderDamaged", 35, "label: gpt\\n,16MiB\\n,16MiB\\n", {"exfat.img.gz", "ntfs.img.gz"},
                 {"Partition 1 · exFAT · ", "Partition 2 · NTFS · "}, Damage::primary_gpt_header,
                 "partitions read from the backup header"},
        DiskCase{"EntryPastTheDiskEnd", 42, "label: dos\\n,16MiB,7\\n,24MiB,7\\n", {"exfat.img.gz", "ntfs.img.gz"},
                 {"Partition 1 · exFAT · ", "Partition 2 · NTFS · 17 MB"}, Damage::truncated_last_partition,
                 "partition 2 runs past the end of the disk"},
        // Without its table, a deep scan meets the volumes' boot sectors on its pass.
        DiskCase{"MbrTableZeroed", 58, "label: dos\\n,40MiB,c\\n,16MiB,7\\n", {"fat32.img.gz", "ntfs.img.gz"},
                 {"Lost volume · FAT32 · ", "Lost volume · NTFS · "}, Damage::zeroed_table, nullptr, "deep"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravlen
