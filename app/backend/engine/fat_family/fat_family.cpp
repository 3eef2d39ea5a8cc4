#include "fat_family/fat_family.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "core/errors.h"
#include "io/raw_stream.h"

namespace ravlen {
namespace {

// Neighbouring clusters are read and handed on together, up to this many bytes at a time.
constexpr std::uint64_t READ_PIECE = 1 << 20;
// A walk reads the allocation table this many bytes at a time: the entries of one chain mostly
// lie side by side.
constexpr std::int64_t TABLE_BLOCK = 4096;

// Where a cluster's table entry lies, and how many bytes it takes.
std::pair<std::int64_t, std::uint64_t> entry_place(const ClusterLayout& layout, std::uint64_t cluster) {
    switch (layout.width) {
        case FatWidth::fat12: return {layout.fat_offset + static_cast<std::int64_t>(cluster + cluster / 2), 2};
        case FatWidth::fat16: return {layout.fat_offset + static_cast<std::int64_t>(2 * cluster), 2};
        case FatWidth::fat32:
        case FatWidth::exfat: break;
    }
    return {layout.fat_offset + static_cast<std::int64_t>(4 * cluster), 4};
}

FatLink decode_link(FatWidth width, ByteView raw, std::uint64_t cluster) {
    std::uint32_t value = 0;
    std::uint32_t last_next = 0;
    switch (width) {
        case FatWidth::fat12:
            value = (cluster % 2 == 0) ? (raw[0] | ((raw[1] & 0x0Fu) << 8)) : ((raw[0] >> 4) | (std::uint32_t{raw[1]} << 4));
            last_next = 0xFF6;
            break;
        case FatWidth::fat16: value = le16(raw, 0); last_next = 0xFFF6; break;
        case FatWidth::fat32: value = le32(raw, 0) & 0x0FFFFFFFu; last_next = 0x0FFFFFF6; break;
        case FatWidth::exfat: value = le32(raw, 0); last_next = 0xFFFFFFF6u; break;
    }
    if (value == 0) return {FatLink::Kind::free, 0};
    if (value >= 2 && value <= last_next) return {FatLink::Kind::next, value};
    return {};
}

// The table entries of one walk, read a block at a time. An entry the block does not hold
// whole (the table's end, a read error inside the block) is read on its own.
class TableWindow {
public:
    TableWindow(RawStream& stream, const ClusterLayout& layout) : stream_(stream), layout_(layout) {}

    FatLink link(std::uint64_t cluster) {
        if (cluster > 0xFFFFFFFFu) return {};
        const auto [at, width] = entry_place(layout_, cluster);
        if (!holds(at, width)) {
            block_at_ = at - (at - layout_.fat_offset) % TABLE_BLOCK;
            block_ = read_at(stream_, block_at_, TABLE_BLOCK + 4);
            if (!holds(at, width)) return read_fat_link(stream_, layout_, cluster);
        }
        return decode_link(layout_.width, ByteView(block_).subspan(static_cast<std::size_t>(at - block_at_), width),
                           cluster);
    }

private:
    bool holds(std::int64_t at, std::uint64_t width) const {
        return block_at_ >= 0 && at >= block_at_ &&
               static_cast<std::uint64_t>(at - block_at_) + width <= block_.size();
    }

    RawStream& stream_;
    const ClusterLayout& layout_;
    std::int64_t block_at_ = -1;
    Bytes block_;
};

// The clusters a walk has read, kept as ranges of neighbours: a file is a few runs, so this
// stays small however long the file.
class VisitedClusters {
public:
    // False when `cluster` was read before, or when the chain has more pieces than are kept.
    bool add(std::uint64_t cluster) {
        auto after = ranges_.upper_bound(cluster);
        if (after != ranges_.begin()) {
            const auto before = std::prev(after);
            if (cluster < before->second) return false;
            if (before->second == cluster) {
                before->second = cluster + 1;
                if (after != ranges_.end() && after->first == cluster + 1) {
                    before->second = after->second;
                    ranges_.erase(after);
                }
                return true;
            }
        }
        if (after != ranges_.end() && after->first == cluster + 1) {
            const std::uint64_t end = after->second;
            ranges_.erase(after);
            ranges_.emplace(cluster, end);
            return true;
        }
        if (ranges_.size() >= MAX_CHAIN_FRAGMENTS) return false;
        ranges_.emplace(cluster, cluster + 1);
        return true;
    }

private:
    std::map<std::uint64_t, std::uint64_t> ranges_;  // first cluster -> one past the last
};

}  // namespace

std::int64_t ClusterLayout::cluster_offset(std::uint64_t cluster) const {
    constexpr std::int64_t far = std::numeric_limits<std::int64_t>::max();
    if (cluster < 2) return heap_offset - static_cast<std::int64_t>(2 - cluster) * cluster_size;
    const std::uint64_t steps = cluster - 2;
    if (cluster_size > 0 && heap_offset >= 0 &&
        steps > static_cast<std::uint64_t>((far - heap_offset) / cluster_size))
        return far;
    return heap_offset + static_cast<std::int64_t>(steps) * cluster_size;
}

Bytes read_at(RawStream& stream, std::int64_t offset, std::uint64_t n) {
    Bytes out;
    read_range_to(stream, offset, n, append_to(out));
    return out;
}

FatLink read_fat_link(RawStream& stream, const ClusterLayout& layout, std::uint64_t cluster) {
    if (cluster > 0xFFFFFFFFu) return {};
    const auto [at, width] = entry_place(layout, cluster);
    const Bytes raw = read_at(stream, at, width);
    if (raw.size() < width) return {};
    return decode_link(layout.width, raw, cluster);
}

ChainRead file_chain_read(std::uint64_t size, std::uint64_t cluster_size) {
    ChainRead how;
    how.recorded_size = size;
    how.max_bytes = size;
    how.max_clusters = cluster_size == 0 ? 0 : size / cluster_size + (size % cluster_size != 0);
    return how;
}

std::uint64_t walk_chain(RawStream& stream, const ClusterLayout& layout, std::uint64_t start, const ChainRead& how,
                         const ByteSink& sink) {
    if (layout.cluster_size <= 0) return 0;
    const auto cluster_size = static_cast<std::uint64_t>(layout.cluster_size);
    const std::uint64_t piece_clusters = std::max<std::uint64_t>(1, READ_PIECE / cluster_size);
    TableWindow table(stream, layout);
    VisitedClusters visited;
    std::uint64_t sent = 0;     // bytes handed to the sink
    std::uint64_t planned = 0;  // bytes of every cluster taken so far: sent, and the pending run
    std::uint64_t run_first = 0, run_count = 0;  // neighbouring clusters taken, not read yet
    // Reads the pending run; false when it came back short (the stream's end, a read error).
    const auto flush = [&] {
        if (run_count == 0) return true;
        const std::uint64_t want = planned - sent;
        const std::uint64_t got = read_range_to(stream, layout.cluster_offset(run_first), want, sink);
        sent += got;
        run_count = 0;
        return got == want;
    };

    std::uint64_t cluster = start;
    std::uint64_t count = 0;
    bool contiguous = false;  // past a free entry: the following clusters are taken in order
    std::uint64_t passed_over = 0;
    const auto allocated = [&](std::uint64_t c) {
        if (how.allocated) return how.allocated(c);
        return how.pass_over_linked && table.link(c).kind != FatLink::Kind::free;
    };
    // The next cluster of a contiguous continuation, or 0 to end the walk.
    const auto next_in_order = [&](std::uint64_t c) -> std::uint64_t {
        for (++c; allocated(c); ++c) {
            if (++passed_over > how.max_passed_over) return 0;
        }
        return c;
    };

    while (cluster >= 2 && count < how.max_clusters && planned < how.max_bytes) {
        if (!visited.add(cluster)) break;
        if (how.admit && !how.admit(cluster)) break;
        if (run_count > 0 && (cluster != run_first + run_count || run_count == piece_clusters)) {
            if (!flush()) return sent;
        }
        if (run_count == 0) run_first = cluster;
        ++run_count;
        ++count;
        planned += std::min(cluster_size, how.max_bytes - planned);
        if (planned >= how.max_bytes) break;

        if (contiguous) {
            if (planned >= how.recorded_size) break;
            cluster = next_in_order(cluster);
            continue;
        }
        const FatLink link = table.link(cluster);
        if (link.kind == FatLink::Kind::next) {
            cluster = link.cluster;
        } else if (link.kind == FatLink::Kind::free && planned < how.recorded_size) {
            contiguous = true;
            cluster = next_in_order(cluster);
        } else {
            break;
        }
    }
    flush();
    return sent;
}

Bytes read_chain(RawStream& stream, const ClusterLayout& layout, std::uint64_t start, const ChainRead& how) {
    Bytes out;
    walk_chain(stream, layout, start, how, append_to(out));
    return out;
}

FoundFile fat_family_record(const FatFamilyEntry& entry) {
    FoundFile record = FoundFile::object();
    // One allocation for these keys and the three at most that a parser appends.
    record.get_ptr<Json::object_t*>()->reserve(13);
    record["filename"] = entry.filename;
    record["path"] = entry.path;
    record["size"] = entry.is_dir ? 0 : entry.size;
    record["is_dir"] = entry.is_dir;
    record["is_deleted"] = entry.is_deleted;
    record["health"] = entry.health;
    record["start_cluster"] = entry.start_cluster;
    record["byte_offset"] = entry.byte_offset;
    record["modified"] = entry.modified;
    record["data_bytes"] = byte_string(entry.preview);
    return record;
}

std::string folder_health(bool deleted) { return deleted ? "100% Recoverable" : "Intact"; }

}  // namespace ravlen
