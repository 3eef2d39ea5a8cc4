#pragma once
// Test oracle for the carver: the same carving rules applied the plain way. The whole source is
// kept, every row is searched with a pass of its own over all of it, every header's walk sees all
// of its bytes at once, and scores are computed over whole files. Slow and memory-hungry by
// design; tests and the fuzz target compare the real carver's records with this one's, key by
// key, ordered by offset.

#include <string>
#include <vector>

#include "carver/carver.h"

namespace ravlen {

class ReferenceCarver {
public:
    // Keeps the chunk; every record comes from finalize.
    std::vector<FoundFile> carve_chunk(ByteView chunk, std::uint64_t chunk_offset, const std::string& source_path);
    std::vector<FoundFile> finalize(const std::string& source_path);

private:
    Bytes source_;
};

// Records in the order of their offsets (by file name, then by recovery method among equals), as
// both carvers are compared.
void sort_by_offset(std::vector<FoundFile>& records);

}  // namespace ravlen
