#pragma once
// Finding every signature header in a search buffer in one pass. A cheap filter on the first two
// bytes of every position (a SIMD nibble-table filter where the processor has AVX2, a 64-Kibit
// pair table otherwise) proposes candidates; only those are compared with the full headers.

#include <array>
#include <cstddef>
#include <vector>

#include "carver/carver.h"

namespace ravlen {

enum class SearchKernel { best, portable };

// Appends to matches[r] the position of every occurrence of row r's header in the buffer made of
// `carry` followed by `chunk` (positions count from the carry's first byte), in rising order.
// Overlapping occurrences are all listed.
void collect_header_matches(ByteView carry, ByteView chunk, std::array<std::vector<std::size_t>, SIGNATURES.size()>& matches,
                            SearchKernel kernel = SearchKernel::best);

}  // namespace ravlen
