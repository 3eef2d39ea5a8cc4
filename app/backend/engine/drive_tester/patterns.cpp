/*
 * Generates the byte patterns that drive tests write and judges data that came back different.
 * Writing and checking share the same generators: _verify_marker rebuilds the marker it expects,
 * and _classify_mismatch rebuilds the unit that belongs at whatever position the data names. No
 * state is kept between calls, so expected data can be made again at read time from the offset,
 * the length and the run identifier. Integers are laid out byte by byte in big-endian order, which
 * keeps the patterns independent of the host.
 */
#include "drive_tester/patterns.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "drive_tester/crypto.h"

namespace ravlen::drive_detail {
namespace {

constexpr std::size_t FILLER_SIZE = SECTOR_MARKER_SIZE - 8;

// Fills from the last byte backwards, so 4096 with width 8 ends in 0x10 0x00. High bytes of a
// value that does not fit in `width` are dropped.
void put_be(std::uint8_t* out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

std::uint64_t get_be64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
    return value;
}

ByteView view(const RunId& run_id) { return ByteView(run_id.data(), run_id.size()); }

// The filler shared by every unit whose position lies in one 1 MiB span: the span's digest
// repeated over 504 bytes.
std::array<std::uint8_t, FILLER_SIZE> span_filler(std::uint64_t span, const RunId& run_id) {
    std::uint8_t span_be[8];
    put_be(span_be, span, 8);
    const Digest digest = sha256({view(run_id), ByteView(span_be, 8)});
    std::array<std::uint8_t, FILLER_SIZE> filler{};
    for (std::size_t i = 0; i < FILLER_SIZE; i += digest.size()) {
        // 504 is 15 * 32 + 24, so the sixteenth copy takes only 24 bytes of the digest; without
        // the min it would run past the filler.
        std::memcpy(filler.data() + i, digest.data(), std::min(digest.size(), FILLER_SIZE - i));
    }
    return filler;
}

// Number of differing bits, stopping once `limit` is reached (only "fewer than 8" matters).
unsigned differing_bits(ByteView a, ByteView b, unsigned limit) {
    unsigned bits = 0;
    // The limit is checked before each byte, so the result can exceed it. `b` must be at least as
    // long as `a`, because only the size of `a` bounds the index.
    for (std::size_t i = 0; i < a.size() && bits < limit; ++i) {
        bits += static_cast<unsigned>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
    }
    return bits;
}

}  // namespace

RunId new_run_id() {
    RunId id{};
    random_bytes(id.data(), id.size());
    return id;
}

Bytes _marker_bytes(std::uint64_t offset, const RunId& run_id) {
    Bytes marker(MARKER_SIZE, 0);
    put_be(marker.data(), offset, 8);
    std::memcpy(marker.data() + 8, run_id.data(), run_id.size());
    // Hashes the offset bytes just placed in the marker, so put_be has to run first. The digest
    // ends at 8 + 16 + 32 = 56, and the rest stays zero.
    const Digest digest = sha256({view(run_id), ByteView(marker.data(), 8)});
    std::memcpy(marker.data() + 24, digest.data(), digest.size());
    return marker;
}

bool _verify_marker(ByteView data, std::uint64_t offset, const RunId& run_id) {
    if (data.size() < MARKER_SIZE) return false;
    const Bytes expected = _marker_bytes(offset, run_id);
    return std::memcmp(data.data(), expected.data(), MARKER_SIZE) == 0;
}

Bytes _deterministic_chunk(std::uint64_t offset, std::size_t length, const RunId& run_id) {
    Bytes out(length);
    std::uint8_t prefix[8];
    put_be(prefix, offset, 8);
    std::uint8_t counter[4];
    // The hash takes the chunk's start and a block counter, so part of a chunk cannot be
    // regenerated from its own address. A length of 100 uses counters 0 to 3, the last giving 4
    // bytes.
    for (std::size_t at = 0, k = 0; at < length; at += 32, ++k) {
        put_be(counter, k, 4);
        const Digest d = sha256({view(run_id), ByteView(prefix, 8), ByteView(counter, 4)});
        std::memcpy(out.data() + at, d.data(), std::min<std::size_t>(32, length - at));
    }
    return out;
}

void fill_self_describing(std::uint8_t* out, std::uint64_t offset, std::size_t length, const RunId& run_id) {
    // Larger than any position divided by SEED_SPAN can be, so the first unit always loads its
    // filler.
    std::uint64_t current_span = ~std::uint64_t{0};
    std::array<std::uint8_t, FILLER_SIZE> filler{};
    std::uint8_t unit[SECTOR_MARKER_SIZE];
    for (std::size_t at = 0; at < length; at += SECTOR_MARKER_SIZE) {
        const std::uint64_t position = offset + at;
        const std::uint64_t span = position / SEED_SPAN;
        if (span != current_span) {
            filler = span_filler(span, run_id);
            current_span = span;
            std::memcpy(unit + 8, filler.data(), FILLER_SIZE);
        }
        // Only the header changes from unit to unit; the filler stays in `unit` until the span
        // changes, which saves a hash per unit.
        put_be(unit, position, 8);
        std::memcpy(out + at, unit, std::min(SECTOR_MARKER_SIZE, length - at));
    }
}

Bytes _self_describing_chunk(std::uint64_t offset, std::size_t length, const RunId& run_id) {
    Bytes out(length);
    fill_self_describing(out.data(), offset, length, run_id);
    return out;
}

Bytes _self_describing_unit(std::uint64_t position, const RunId& run_id) {
    return _self_describing_chunk(position, SECTOR_MARKER_SIZE, run_id);
}

Json MismatchExample::to_json() const {
    Json example = {{"offset", offset}, {"type", type}};
    if (found_offset) example["found_offset"] = *found_offset;
    return example;
}

Json Classification::counts() const {
    return {{"addressing", addressing}, {"corrupted", corrupted}, {"altered", altered}};
}

Classification _classify_mismatch(std::uint64_t chunk_offset, ByteView expected, ByteView actual,
                                  const RunId& run_id, std::size_t max_examples) {
    Classification result;
    for (std::size_t u = 0; u < expected.size(); u += SECTOR_MARKER_SIZE) {
        const ByteView want = expected.subspan(u, std::min(SECTOR_MARKER_SIZE, expected.size() - u));
        // A start past the end is not valid for subspan, so units wholly beyond the read-back
        // become an empty view.
        const ByteView got = u < actual.size() ? actual.subspan(u, std::min(SECTOR_MARKER_SIZE, actual.size() - u))
                                               : ByteView();
        if (got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin())) continue;

        const std::uint64_t position = chunk_offset + u;
        MismatchExample example{position, "corrupted", std::nullopt};
        if (got.size() < want.size()) {
            // The storage returned fewer bytes than asked: this unit was not read back at all.
            ++result.corrupted;
        } else {
            std::optional<std::uint64_t> found;
            if (got.size() >= 8) {
                const std::uint64_t named = get_be64(got.data());
                if (named != position) {
                    // The named position is checked against the whole unit this run would have
                    // written there. A zeroed 512-byte unit names position 0, but its filler does
                    // not match, so it is not taken for misplaced data.
                    const Bytes theirs = _self_describing_chunk(named, got.size(), run_id);
                    if (std::equal(got.begin(), got.end(), theirs.begin())) found = named;
                }
            }
            if (found) {
                example.type = "addressing";
                example.found_offset = found;
                ++result.addressing;
                // `position` is where the data was expected, not where it came from; found_offset
                // holds the latter.
                if (!result.real_capacity_estimate || position < *result.real_capacity_estimate) {
                    result.real_capacity_estimate = position;
                }
            } else if (differing_bits(got, want, 8) < 8) {
                example.type = "altered";
                ++result.altered;
            } else {
                ++result.corrupted;
            }
        }
        if (result.examples.size() < max_examples) result.examples.push_back(std::move(example));
    }
    return result;
}

}  // namespace ravlen::drive_detail
