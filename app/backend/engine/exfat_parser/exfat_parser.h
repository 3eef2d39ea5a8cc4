#pragma once
// exFAT reader: walks the directory tree from the root and gives one found-file record for every
// File directory entry set, in use or deleted, and re-reads a found file's contents at recovery
// time. A file laid out in one run (the NoFatChain flag) is read straight from the cluster heap,
// so it reads back whole even after deletion; other files follow the FAT.
//
// Offset 0 of the stream is taken to be the volume's main boot sector (no partition table is
// read). Shares the allocation-table lookup, the chain walk and the first record keys with the
// FAT12/16/32 reader (fat_family/fat_family.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/found_file.h"
#include "fat_family/fat_family.h"
#include "io/raw_stream.h"

namespace ravlen {

// Entry types with the in-use bit (0x80) cleared; every type byte is masked with 0x7F first.
inline constexpr std::uint8_t ENTRY_TYPE_FILE = 0x05;
inline constexpr std::uint8_t ENTRY_TYPE_STREAM_EXT = 0x40;
inline constexpr std::uint8_t ENTRY_TYPE_FILE_NAME = 0x41;

class ExFATParser {
public:
    // Reads and checks the boot sector at once; a stream error while reading it propagates.
    explicit ExFATParser(RawStream& stream);

    bool valid_boot_sector() const { return valid_boot_sector_; }
    std::int64_t bytes_per_sector() const { return bytes_per_sector_; }
    std::int64_t bytes_per_cluster() const { return layout_.cluster_size; }
    std::int64_t fat_offset_bytes() const { return layout_.fat_offset; }
    std::int64_t cluster_heap_offset_bytes() const { return layout_.heap_offset; }
    std::uint32_t root_first_cluster() const { return root_first_cluster_; }

    std::int64_t cluster_to_offset(std::uint64_t cluster) const { return layout_.cluster_offset(cluster); }
    // The next cluster of a chain, or nothing (free, end, bad, a short read or a stream error).
    std::optional<std::uint32_t> _fat_next_cluster(std::uint64_t cluster);
    // The bytes of a cluster chain, each cluster read once, at most `max_clusters` of them.
    Bytes read_cluster_chain(std::uint64_t start_cluster, std::uint64_t max_clusters = MAX_CLUSTERS_PER_CHAIN);
    // A file's bytes: one range for a contiguous file (never past the stream's end); otherwise
    // its chain as far as the length needs, each cluster once. A chain that meets a free table
    // entry early goes on with the clusters that follow.
    Bytes read_file_data(std::uint64_t start_cluster, std::int64_t byte_length, bool no_fat_chain);
    // The same sent to `sink` piece by piece; returns how many bytes were sent.
    std::uint64_t read_file_data_to(std::uint64_t start_cluster, std::int64_t byte_length, bool no_fat_chain,
                                    const ByteSink& sink);

    // The whole tree as records, complete when returned. Never throws on bad data or stream
    // errors; an unreadable region just gives fewer records.
    std::vector<FoundFile> scan_all_directories(const std::string& path_prefix = "/",
                                                int max_depth = MAX_RECURSION_DEPTH);

private:
    struct Walk;
    std::uint64_t send_data(std::uint64_t start_cluster, std::int64_t byte_length, bool no_fat_chain,
                            std::uint64_t limit, const ByteSink& sink);
    Bytes read_data(std::uint64_t start_cluster, std::int64_t byte_length, bool no_fat_chain, std::uint64_t limit);
    // Takes the folder's bytes and frees them before its subfolders are read, so that a walk
    // holds one folder's bytes at a time however deep it goes.
    void walk_directory(Walk& walk, Bytes dir, const std::string& prefix, int depth, int max_depth,
                        bool deleted_ancestor);

    // Whether the allocation bitmap gives `cluster` to a live file. The bitmap is read from the
    // root directory the first time a deleted file's cleared chain needs it.
    bool cluster_allocated(std::uint64_t cluster);
    ChainRead file_chain(std::uint64_t recorded_size, std::uint64_t max_bytes);

    RawStream& stream_;
    ClusterLayout layout_{FatWidth::exfat, 0, 0, 512};
    std::int64_t bytes_per_sector_ = 512;
    std::uint32_t root_first_cluster_ = 2;
    bool valid_boot_sector_ = false;
    std::int64_t entries_emitted_ = 0;
    std::optional<Bytes> allocation_bitmap_;
};

// Sends a found file's bytes to `sink` for recovery, at most `file_size` of them, and returns
// how many were sent: 0 for an empty file, a boot sector that is not exFAT or an unreadable
// stream. Never throws for the stream or the volume; what the sink throws propagates.
std::uint64_t read_exfat_file_to(RawStream& stream, std::uint64_t start_cluster, std::int64_t file_size,
                                 bool no_fat_chain, const ByteSink& sink);
// The same gathered in memory; empty on any failure. Never throws.
Bytes read_full_exfat_file(RawStream& stream, std::uint64_t start_cluster, std::int64_t file_size, bool no_fat_chain);
// Same, opening `source_path` with open_raw_stream for the length of the call.
Bytes read_full_exfat_file(const std::string& source_path, std::uint64_t start_cluster, std::int64_t file_size,
                           bool no_fat_chain);

}  // namespace ravlen
