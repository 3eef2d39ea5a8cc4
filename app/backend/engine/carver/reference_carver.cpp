/*
 * Gathers the whole source in source_, then does the carving in finalize: it lists the rows'
 * header hits as candidate starts, orders them, and walks those that no earlier span hides. Walks
 * that reach an end become scored records. sort_by_offset gives record lists a fixed order for
 * comparison.
 */
#include "carver/reference_carver.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace ravlen {

// The chunk offset is ignored and record offsets are indexes into source_, so chunks must arrive
// in order, from the source's start and without gaps.
std::vector<FoundFile> ReferenceCarver::carve_chunk(ByteView chunk, std::uint64_t, const std::string&) {
    source_.insert(source_.end(), chunk.begin(), chunk.end());
    return {};
}

std::vector<FoundFile> ReferenceCarver::finalize(const std::string& source) {
    const ByteView all(source_);
    struct Candidate {
        std::uint64_t start;
        std::size_t row;
    };
    std::vector<Candidate> candidates;
    for (std::size_t r = 0; r < SIGNATURES.size(); ++r) {
        const Signature& row = SIGNATURES[r];
        for (std::size_t p = 0; p + row.header.size() <= all.size(); ++p) {
            // A header found before its row's header_offset would put the file's start below zero:
            // with an offset of 4, a hit at 3 is dropped and one at 4 starts at 0.
            if (p >= row.header_offset && std::memcmp(all.data() + p, row.header.data(), row.header.size()) == 0)
                candidates.push_back({p - row.header_offset, r});
        }
    }
    // Stability keeps candidates with the same start in row order, which decides whose span is
    // there first to hide the other.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.start < b.start; });

    std::vector<detail::CarveSpan> spans;
    std::vector<FoundFile> out;
    for (const auto& c : candidates) {
        if (std::any_of(spans.begin(), spans.end(), [&](const detail::CarveSpan& s) { return detail::hides(s, c.row, c.start); })) continue;
        const Signature& row = SIGNATURES[c.row];
        const WalkDriver walk = walk_all(detail::walker_for(c.row), row.max_size, all.subspan(c.start));
        // Recorded before the verdict is checked, so the spans of rejected walks are also put to
        // hides.
        spans.push_back(detail::span_of(c.row, c.start, walk));
        if (walk.verdict().state != WalkVerdict::ended) continue;
        const ByteView file = all.subspan(c.start, walk.verdict().end);
        const ByteView header(reinterpret_cast<const std::uint8_t*>(row.header.data()), row.header.size());
        const CarveScore score = score_carved_file(row.ext, header, file.subspan(row.header_offset), !walk.verdict().truncated);
        out.push_back(detail::carved_record(row, c.start, file, file.size(), score, source, walk.kind_ext(), walk.kind_category()));
    }
    // Empties the buffer so that the next source starts again at offset 0.
    source_.clear();
    return out;
}

void sort_by_offset(std::vector<FoundFile>& records) {
    std::stable_sort(records.begin(), records.end(), [](const FoundFile& a, const FoundFile& b) {
        // Two rows can carve one start under one name (the content's kind names both), so the
        // row's method decides among those; a row carves a start at most once.
        auto key = [](const FoundFile& r) {
            return std::tuple(r["byte_offset"].get<std::uint64_t>(), r["filename"].get<std::string>(),
                              r["recovery_method"].get<std::string>());
        };
        return key(a) < key(b);
    });
}

}  // namespace ravlen
