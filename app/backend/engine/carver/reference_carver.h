#pragma once
// Test oracle for the carver: the same carving rules written the plain way. Every open carve
// keeps all its bytes, every row is searched with a pass of its own, and scores are computed over
// whole files. Slow and memory-hungry by design; tests and the fuzz target compare the real
// carver's records with this one's, key by key.

#include <optional>
#include <string>
#include <vector>

#include "carver/carver.h"

namespace ravlen {

class ReferenceCarver {
public:
    std::vector<FoundFile> carve_chunk(ByteView chunk, std::uint64_t chunk_offset, const std::string& source_path);
    std::vector<FoundFile> finalize(const std::string& source_path);

private:
    struct Open {
        std::size_t row;
        std::uint64_t start;
        Bytes buf;
        std::optional<std::uint64_t> target;
        bool isobmff = false;
        std::optional<std::uint64_t> zip_signature;  // end record found here, comment length not yet in
    };

    void judge(std::size_t r, const Bytes& s, std::uint64_t base, std::size_t tail, const std::vector<std::uint64_t>& again,
               bool at_end, const std::string& source, std::vector<FoundFile>& out);
    FoundFile emit(std::size_t r, std::uint64_t start, ByteView file, bool truncated, const std::string& source) const;
    bool row_open(std::size_t r) const;

    Bytes carry_;
    std::uint64_t carry_base_ = 0;
    std::vector<Open> pending_;
    std::vector<std::vector<std::uint64_t>> deferred_ = std::vector<std::vector<std::uint64_t>>(SIGNATURES.size());
};

}  // namespace ravlen
