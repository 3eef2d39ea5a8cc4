#include "fat_family/fat_family.h"

#include <algorithm>
#include <unordered_set>

#include "common/errors.h"
#include "io/raw_stream.h"

namespace ravlen {
namespace {

// Reads are cut into pieces of this size so that a length taken from corrupt metadata never
// allocates more than the stream can give back. (This file sees streams only through the
// RawStream interface, so the module stays below the stream implementations.)
constexpr std::uint64_t READ_PIECE = 1 << 20;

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
    if (offset < 0) return out;
    try {
        stream.seek(offset);
        while (n > 0) {
            const std::int64_t want = static_cast<std::int64_t>(std::min<std::uint64_t>(n, READ_PIECE));
            Bytes piece = stream.read(want);
            out.insert(out.end(), piece.begin(), piece.end());
            if (static_cast<std::int64_t>(piece.size()) < want) break;
            n -= static_cast<std::uint64_t>(want);
        }
    } catch (const OsError&) {
        // A failing region ends the read with what came before it.
    }
    return out;
}

FatLink read_fat_link(RawStream& stream, const ClusterLayout& layout, std::uint64_t cluster) {
    if (cluster > 0xFFFFFFFFu) return {};
    std::int64_t at = 0;
    std::uint64_t width = 0;
    switch (layout.width) {
        case FatWidth::fat12: at = layout.fat_offset + static_cast<std::int64_t>(cluster + cluster / 2); width = 2; break;
        case FatWidth::fat16: at = layout.fat_offset + static_cast<std::int64_t>(2 * cluster); width = 2; break;
        case FatWidth::fat32:
        case FatWidth::exfat: at = layout.fat_offset + static_cast<std::int64_t>(4 * cluster); width = 4; break;
    }
    const Bytes raw = read_at(stream, at, width);
    if (raw.size() < width) return {};

    std::uint32_t value = 0;
    std::uint32_t last_next = 0;
    switch (layout.width) {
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

Bytes read_chain(RawStream& stream, const ClusterLayout& layout, std::uint64_t start, const ChainRead& how) {
    Bytes out;
    if (layout.cluster_size <= 0) return out;
    const auto cluster_size = static_cast<std::uint64_t>(layout.cluster_size);
    std::unordered_set<std::uint64_t> visited;
    std::uint64_t cluster = start;
    std::uint64_t count = 0;
    bool contiguous = false;  // past a free entry: the following clusters are taken in order
    std::uint64_t passed_over = 0;
    // The next cluster of a contiguous continuation, or 0 to end the walk.
    const auto next_in_order = [&](std::uint64_t c) -> std::uint64_t {
        for (++c; how.allocated && how.allocated(c); ++c) {
            if (++passed_over > how.max_passed_over) return 0;
        }
        return c;
    };

    while (cluster >= 2 && count < how.max_clusters && out.size() < how.max_bytes) {
        if (!visited.insert(cluster).second) break;
        if (how.admit && !how.admit(cluster)) break;
        const std::uint64_t want = std::min(cluster_size, how.max_bytes - out.size());
        Bytes part = read_at(stream, layout.cluster_offset(cluster), want);
        if (part.empty()) break;
        out.insert(out.end(), part.begin(), part.end());
        ++count;
        if (out.size() >= how.max_bytes) break;

        if (contiguous) {
            if (out.size() >= how.recorded_size) break;
            cluster = next_in_order(cluster);
            continue;
        }
        const FatLink link = read_fat_link(stream, layout, cluster);
        if (link.kind == FatLink::Kind::next) {
            cluster = link.cluster;
        } else if (link.kind == FatLink::Kind::free && out.size() < how.recorded_size) {
            contiguous = true;
            cluster = next_in_order(cluster);
        } else {
            break;
        }
    }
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
