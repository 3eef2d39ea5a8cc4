#pragma once
// FATParser: walks a FAT12, FAT16 or FAT32 volume read through a RawStream (offset 0 is the
// boot sector; no partition table is read) and returns one found-file record for every
// directory entry, live or deleted, with long names rebuilt and the first bytes of each file.
// An exFAT boot sector is recognised and declined, so the caller can hand the stream on.
// read_full_fat_file reads a found file's whole contents back for recovery.

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bytes.h"
#include "core/found_file.h"
#include "fat_family/fat_family.h"

namespace ravlen {

class RawStream;

// The volume's numbers as the boot sector gave them (defaults where it gave nothing usable).
// Offsets are byte offsets from the start of the stream.
struct FatGeometry {
    std::int64_t bytes_per_sector = 512;
    std::int64_t sectors_per_cluster = 1;
    std::int64_t reserved_sectors = 32;
    std::int64_t fats_count = 2;
    std::int64_t fat_size_sectors = 0;
    std::int64_t root_dir_first_cluster = 2;   // FAT32
    std::int64_t fat_start_offset = 0;
    std::int64_t root_dir_sector_offset = 0;   // FAT12/16 root directory region
    std::int64_t root_dir_size_bytes = 0;      // FAT12/16, before rounding up to whole sectors
    std::int64_t cluster_heap_offset = 0;      // cluster 2
    bool is_fat32 = true;
    // "fat12", "fat16", "fat32", "exfat" or "unreadable" once the boot sector was read.
    std::string fat_type = "unknown";
};

class FATParser {
public:
    // Reads the boot sector at once. A stream error while reading it propagates; a boot sector
    // that is short, exFAT or not FAT at all does not (see fat_type()).
    explicit FATParser(RawStream& stream);

    const FatGeometry& geometry() const { return geo_; }
    const std::string& fat_type() const { return geo_.fat_type; }
    std::int64_t entries_emitted() const { return entries_emitted_; }

    std::int64_t cluster_to_offset(std::uint64_t cluster) const { return layout_.cluster_offset(cluster); }

    // The bytes of the chain from start_cluster, as the allocation table links it.
    Bytes read_cluster_chain(std::uint64_t start_cluster, std::uint64_t max_clusters = MAX_CLUSTERS_PER_CHAIN);
    // A file's data: its chain as far as file_size needs, cut to max_bytes. Where a cleared
    // entry cuts the chain short of file_size, the read goes on with the clusters that follow,
    // passing over those that the table gives to other files. A file_size of 0 reads nothing:
    // the file is empty, whatever cluster its entry names.
    Bytes read_file_data(std::uint64_t start_cluster, std::uint64_t file_size,
                         std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());
    // The same sent to `sink` piece by piece; returns how many bytes were sent.
    std::uint64_t read_file_data_to(std::uint64_t start_cluster, std::uint64_t file_size, const ByteSink& sink);

    // Every entry of the tree below the root, as records; empty for exFAT and unreadable
    // volumes. Stream errors inside the walk end the read concerned quietly; only the FAT12/16
    // root directory read propagates them.
    std::vector<FoundFile> scan_all_directories(const std::string& path_prefix = "/",
                                                int max_depth = MAX_RECURSION_DEPTH);
    // The records of one block of directory entries, without entering subdirectories. The
    // record counter of the current scan is not reset.
    std::vector<FoundFile> scan_directory_sector(ByteView sector_data, const std::string& path_prefix);

private:
    // Directory clusters read during one scan, and whether a live walk read them.
    using ClusterClaims = std::unordered_map<std::uint64_t, bool>;

    struct Walk {
        std::vector<FoundFile>& out;
        std::unordered_set<std::uint64_t>& entered;  // first clusters of the directories entered
        ClusterClaims& claims;
        int max_depth;
    };

    void parse_boot_sector();
    void scan_directory_recursive(Bytes directory, const std::string& path_prefix, int depth, bool deleted_ancestor,
                                  Walk& walk);
    Bytes read_directory_chain(std::uint64_t first_cluster, bool live, ClusterClaims& claims);
    std::uint64_t walk_chain_of(std::uint64_t start_cluster, ChainRead how, const ByteSink& sink);
    Bytes read_chain_of(std::uint64_t start_cluster, ChainRead how);
    ChainRead file_read(std::uint64_t file_size, std::uint64_t max_bytes, std::uint64_t max_passed_over);

    RawStream& stream_;
    FatGeometry geo_;
    ClusterLayout layout_;
    bool has_fat_ = false;  // the boot sector gave a FAT12, FAT16 or FAT32 volume
    std::int64_t entries_emitted_ = 0;
};

// Sends the whole contents of a found FAT file to `sink`, for recovery: its chain from
// start_cluster as far as file_size needs, continued contiguously where the chain was cleared.
// Returns how many bytes were sent: fewer than file_size when the chain or the stream ends
// early, 0 for an empty file or a stream that is not readable. Never throws for the stream or
// the volume; what the sink throws propagates.
std::uint64_t read_fat_file_to(RawStream& stream, std::uint64_t start_cluster, std::int64_t file_size,
                               const ByteSink& sink);
// The whole contents gathered in memory; empty on any failure. The first form opens the stream
// with open_raw_stream and closes it again.
Bytes read_full_fat_file(const std::string& source_path, std::uint64_t start_cluster, std::int64_t file_size);
Bytes read_full_fat_file(RawStream& stream, std::uint64_t start_cluster, std::int64_t file_size);

}  // namespace ravlen
