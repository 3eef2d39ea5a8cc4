#pragma once
// The data that drive tests write and the judgement of a read-back that does not match.
// Everything here is pure computation over offsets, lengths and the run identifier; nothing
// touches storage. Offsets are positions in the address space of the test in question.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/found_file.h"

namespace ravlen::drive_detail {

// 16 random bytes drawn per test run; every pattern is keyed by them, so data left on the
// drive by an earlier run or by another program never passes for data of this run.
using RunId = std::array<std::uint8_t, 16>;
RunId new_run_id();

inline constexpr std::size_t MARKER_SIZE = 4096;
inline constexpr std::size_t SECTOR_MARKER_SIZE = 512;
inline constexpr std::uint64_t SEED_SPAN = 1048576;
inline constexpr std::size_t DEFAULT_MAX_EXAMPLES = 20;

// Probe marker: offset (8 bytes big-endian), run_id, SHA-256(run_id || offset), zero padding.
Bytes _marker_bytes(std::uint64_t offset, const RunId& run_id);
// True when `data` holds at least MARKER_SIZE bytes and they are the marker for `offset`.
bool _verify_marker(ByteView data, std::uint64_t offset, const RunId& run_id);

// Digests D0, D1, ... of (run_id || offset || k) laid end to end and cut to `length`.
Bytes _deterministic_chunk(std::uint64_t offset, std::size_t length, const RunId& run_id);

// One 512-byte unit naming its own position, with the filler of its 1 MiB span.
Bytes _self_describing_unit(std::uint64_t position, const RunId& run_id);
// Units for offset, offset+512, ... cut to `length`.
Bytes _self_describing_chunk(std::uint64_t offset, std::size_t length, const RunId& run_id);
// The same bytes written into `out` (which must hold `length` bytes), for callers that reuse
// one buffer per chunk.
void fill_self_describing(std::uint8_t* out, std::uint64_t offset, std::size_t length, const RunId& run_id);

struct MismatchExample {
    std::uint64_t offset = 0;
    std::string type;                          // "addressing", "corrupted" or "altered"
    std::optional<std::uint64_t> found_offset;  // "addressing" only
    Json to_json() const;
};

struct Classification {
    std::uint64_t addressing = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t altered = 0;
    std::vector<MismatchExample> examples;
    // Smallest position of an "addressing" unit.
    std::optional<std::uint64_t> real_capacity_estimate;
    // {"addressing": n, "corrupted": n, "altered": n}
    Json counts() const;
};

// Classifies a mismatching range unit by unit. A read-back shorter than `expected` counts each
// unit that is missing in whole or in part as "corrupted", so the counts cover the whole range.
Classification _classify_mismatch(std::uint64_t chunk_offset, ByteView expected, ByteView actual,
                                  const RunId& run_id, std::size_t max_examples = DEFAULT_MAX_EXAMPLES);

}  // namespace ravlen::drive_detail
