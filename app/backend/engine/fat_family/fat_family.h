#pragma once
// What the FAT12/16/32 and exFAT parsers share: the allocation-table lookup (one entry read
// straight from the volume), the cluster chain walk with its loop detection, bounded by the
// file's size, the contiguous continuation of a file whose chain was cleared, guarded reads,
// and the record keys that both parsers build first. Neither parser holds a whole FAT in memory.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/found_file.h"

namespace ravlen {

class RawStream;

// Most clusters read by a chain walk that has no size to go by (a bare read_cluster_chain).
inline constexpr std::uint64_t MAX_CLUSTERS_PER_CHAIN = 8192;
// Deepest directory level entered; the root is level 0.
inline constexpr int MAX_RECURSION_DEPTH = 16;
// Records per scan: a walk stops once more than this many were produced.
inline constexpr std::int64_t MAX_TOTAL_ENTRIES = 200000;
// Content bytes a record keeps as its preview.
inline constexpr std::size_t PREVIEW_BYTES = 4096;
// A FAT directory holds at most 65,536 entries of 32 bytes; no directory read goes past that.
inline constexpr std::uint64_t MAX_DIRECTORY_BYTES = 65536 * 32;

// How the allocation table stores one cluster's link.
enum class FatWidth { fat12, fat16, fat32, exfat };

// The geometry a chain walk needs. Offsets are byte offsets from the start of the stream.
struct ClusterLayout {
    FatWidth width = FatWidth::fat32;
    std::int64_t fat_offset = 0;    // the allocation table that is read (FAT copy 1)
    std::int64_t heap_offset = 0;   // cluster 2
    std::int64_t cluster_size = 512;

    // Byte offset of a cluster. An offset past what 64 bits hold (a hostile geometry) reads as
    // the largest offset, where every read comes back empty.
    std::int64_t cluster_offset(std::uint64_t cluster) const;
};

// One allocation-table entry, decoded.
struct FatLink {
    enum class Kind {
        next,  // `cluster` follows in the chain
        free,  // the entry reads 0: the cluster is not allocated (a deleted file's cleared chain)
        end,   // end of chain, bad-cluster mark, reserved value, short read or stream error
    };
    Kind kind = Kind::end;
    std::uint32_t cluster = 0;
};

// Reads the entry of `cluster` from the table. Never throws on a stream error.
FatLink read_fat_link(RawStream& stream, const ClusterLayout& layout, std::uint64_t cluster);

// The next cluster of a chain, or nothing.
inline std::optional<std::uint32_t> next_cluster(RawStream& stream, const ClusterLayout& layout,
                                                 std::uint64_t cluster) {
    const FatLink link = read_fat_link(stream, layout, cluster);
    if (link.kind != FatLink::Kind::next) return std::nullopt;
    return link.cluster;
}

// Bounds the allocation lookups of one contiguous continuation.
inline constexpr std::uint64_t MAX_CLUSTERS_PASSED_OVER = 1 << 20;
// A walk remembers the clusters it read as ranges of neighbours; a chain broken into more
// pieces than this (only a corrupt table does that) ends there.
inline constexpr std::size_t MAX_CHAIN_FRAGMENTS = 1 << 20;

struct ChainRead {
    std::uint64_t max_clusters = MAX_CLUSTERS_PER_CHAIN;
    // The size the directory entry records, 0 when unknown. When a lookup meets a free entry
    // before this many bytes were read, the walk goes on with the clusters that follow the last
    // one, without following the table any further: deleting a file clears its chain but leaves
    // its data where it was, and most files are written in one run.
    std::uint64_t recorded_size = 0;
    // The walk stops once this many bytes were gathered; the last cluster is read only in part.
    std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
    // Asked before each cluster is read; false ends the walk there.
    std::function<bool(std::uint64_t cluster)> admit = nullptr;
    // While going on past a free entry, clusters for which this gives true are passed over:
    // the volume's allocation map gives them to a live file, so the deleted file's next piece
    // most likely lies after them. At most `max_passed_over` are passed over per walk.
    std::function<bool(std::uint64_t cluster)> allocated = nullptr;
    // The same with the allocation table itself as the map: a cluster whose entry is not free
    // belongs to some file (FAT12/16/32, which have no other map).
    bool pass_over_linked = false;
    std::uint64_t max_passed_over = MAX_CLUSTERS_PASSED_OVER;
};

// Reads a file of `size` bytes from `start`: the chain as far as the size needs (and no
// further: a chain is never cut at a fixed cluster count), going on past a cleared entry.
ChainRead file_chain_read(std::uint64_t size, std::uint64_t cluster_size);

// Sends the bytes of a cluster chain from `start` to `sink`, neighbouring clusters in pieces of
// up to 1 MiB, and returns how many it sent. Each cluster is read at most once (a looping chain
// costs one pass), at most `max_clusters` of them. A stream error or the stream's end ends the
// walk with what was sent; what the sink throws propagates.
std::uint64_t walk_chain(RawStream& stream, const ClusterLayout& layout, std::uint64_t start, const ChainRead& how,
                         const ByteSink& sink);

// walk_chain gathered in memory. Never throws on a stream error.
Bytes read_chain(RawStream& stream, const ClusterLayout& layout, std::uint64_t start, const ChainRead& how = {});

// Up to `n` bytes at `offset`, empty on a stream error. Reads in bounded pieces, so a huge `n`
// taken from corrupt metadata costs only what the stream really holds.
Bytes read_at(RawStream& stream, std::int64_t offset, std::uint64_t n);

// The keys both parsers put first in a record, in this order: filename, path, size, is_dir,
// is_deleted, health, start_cluster, byte_offset, modified, data_bytes. Each parser appends its
// own keys after them.
struct FatFamilyEntry {
    std::string filename;
    std::string path;
    std::int64_t size = 0;  // 0 for folders
    bool is_dir = false;
    bool is_deleted = false;
    std::string health;
    std::int64_t start_cluster = 0;
    std::int64_t byte_offset = 0;
    std::string modified;
    Bytes preview;  // at most PREVIEW_BYTES, empty for folders
};
FoundFile fat_family_record(const FatFamilyEntry& entry);

// Health of a folder entry: "100% Recoverable" when deleted, else "Intact".
std::string folder_health(bool deleted);

}  // namespace ravlen
