// Arbitrary bytes as a source that reaches the carver in chunks of arbitrary sizes. The carver's
// records must be exactly those of the plain reference carver (ordered by offset: same keys,
// scores and first bytes), every record must describe bytes that are really in the source, and at most one carve
// per row may be open.
//
// Input layout: byte 0 holds the number of chunk-size bytes that follow (low 4 bits; 0 means the
// whole source in one chunk) and a flag (bit 4) that makes the sizes 64 times larger. The sizes
// are used in turn until the source is used up.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "carver/carver.h"
#include "carver/reference_carver.h"

namespace {

[[noreturn]] void fail(const char* what, std::size_t index) {
    std::fprintf(stderr, "carver fuzz: %s (record %zu)\n", what, index);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ravlen;
    if (size == 0) return 0;
    const std::size_t n_sizes = data[0] & 15;
    const std::size_t scale = (data[0] & 16) ? 64 : 1;
    if (size < 1 + n_sizes) return 0;
    const ByteView sizes(data + 1, n_sizes);
    const ByteView source(data + 1 + n_sizes, size - 1 - n_sizes);

    Carver carver;
    ReferenceCarver reference;
    std::vector<FoundFile> got, want;
    std::size_t turn = 0;
    for (std::size_t off = 0; off < source.size();) {
        const std::size_t want_size = n_sizes == 0 ? source.size() : (1 + sizes[turn++ % n_sizes]) * scale;
        const std::size_t n = std::min(want_size, source.size() - off);
        const ByteView chunk = source.subspan(off, n);
        auto a = carver.carve_chunk(chunk, off, "/dev/fuzz");
        auto b = reference.carve_chunk(chunk, off, "/dev/fuzz");
        got.insert(got.end(), a.begin(), a.end());
        want.insert(want.end(), b.begin(), b.end());
        if (carver.open_carves() > SIGNATURES.size()) fail("more open carves than rows", 0);
        off += n;
    }
    auto a = carver.finalize("/dev/fuzz");
    auto b = reference.finalize("/dev/fuzz");
    got.insert(got.end(), a.begin(), a.end());
    want.insert(want.end(), b.begin(), b.end());
    if (carver.open_carves() != 0) fail("carves left open after finalize", 0);
    sort_by_offset(got);
    sort_by_offset(want);

    if (got.size() != want.size()) fail("record count differs from the reference", got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) fail("record differs from the reference", i);
        const auto offset = got[i]["byte_offset"].get<std::uint64_t>();
        const auto length = got[i]["size"].get<std::uint64_t>();
        if (offset > source.size() || length > source.size() - offset) fail("record reaches past the source", i);
        const ByteView first = bytes_of(got[i]);
        if (first.size() != std::min<std::uint64_t>(length, 4096) ||
            !std::equal(first.begin(), first.end(), source.begin() + static_cast<std::ptrdiff_t>(offset))) {
            fail("data_bytes are not the source's bytes", i);
        }
        const int confidence = got[i]["confidence"].get<int>();
        if (confidence < 0 || confidence > 100) fail("confidence out of range", i);
    }
    return 0;
}
