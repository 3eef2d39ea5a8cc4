/*
 * Pins the byte layout of the patterns and the verdicts of _classify_mismatch. The helpers build
 * offsets, headers and joined chunks on their own, so layout expectations do not lean on the
 * generators' internal functions. Two fixed run identifiers one bit apart show that the patterns
 * depend on the run. The classification tests feed generated chunks, damaged or shifted in known
 * ways, back as the data read and compare counts, examples and the capacity estimate.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "drive_tester/crypto.h"
#include "drive_tester/patterns.h"

namespace ravlen::drive_detail {
namespace {

RunId run_a() {
    RunId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
    return id;
}
// Differs from run_a only in the lowest bit of the last byte, 0xAF against 0xAE, so a pattern that
// ignored even that bit would be caught.
RunId run_b() {
    RunId id = run_a();
    id[15] ^= 1;
    return id;
}

Bytes be64(std::uint64_t v) {
    Bytes out(8);
    for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The position a unit names in its first 8 bytes; the view must hold at least that many.
std::uint64_t header(ByteView unit) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | unit[static_cast<std::size_t>(i)];
    return v;
}

TEST(TestData, MarkerLayoutAndVerification) {
    const RunId r = run_a();
    const Bytes m = _marker_bytes(4096, r);
    ASSERT_EQ(m.size(), 4096u);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0x10, 0}));
    EXPECT_TRUE(std::equal(r.begin(), r.end(), m.begin() + 8));
    const Digest d = sha256({ByteView(r.data(), r.size()), be64(4096)});
    // The digest starts at 24, after 8 offset bytes and 16 run identifier bytes, and ends at 56,
    // where the zero padding begins.
    EXPECT_TRUE(std::equal(d.begin(), d.end(), m.begin() + 24));
    EXPECT_TRUE(std::all_of(m.begin() + 56, m.end(), [](std::uint8_t b) { return b == 0; }));

    EXPECT_TRUE(_verify_marker(m, 4096, r));
    EXPECT_FALSE(_verify_marker(ByteView(m).first(4095), 4096, r));
    Bytes longer = m;
    longer.resize(8192, 0xEE);  // bytes past the marker do not matter
    EXPECT_TRUE(_verify_marker(longer, 4096, r));
    EXPECT_FALSE(_verify_marker(_marker_bytes(4096, run_b()), 4096, r));
    // An intact marker read from the wrong place must fail, which is how data stored at another
    // address shows itself.
    EXPECT_FALSE(_verify_marker(m, 8192, r));
    Bytes tail_damaged = m;
    tail_damaged[4095] = 1;  // the zero padding is checked too
    EXPECT_FALSE(_verify_marker(tail_damaged, 4096, r));
}

TEST(TestData, DeterministicChunkIsKeyedByItsStart) {
    const RunId r = run_a();
    const Bytes chunk = _deterministic_chunk(65536, 100, r);
    ASSERT_EQ(chunk.size(), 100u);
    for (std::uint32_t k = 0; k < 4; ++k) {
        const Bytes counter = {0, 0, 0, static_cast<std::uint8_t>(k)};
        const Digest d = sha256({ByteView(r.data(), r.size()), be64(65536), counter});
        // For k from 0 to 3 this gives 32, 32, 32 and 4, so the last digest is compared only as
        // far as the chunk reaches.
        const std::size_t n = std::min<std::size_t>(32, 100 - 32 * k);
        EXPECT_TRUE(std::equal(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n), chunk.begin() + 32 * k)) << k;
    }
    // A chunk that starts elsewhere shares no 32-byte block with this one.
    const Bytes other = _deterministic_chunk(65536 + 32, 64, r);
    // Both ranges cover address 65568, yet one hashes start 65536 with counter 1 and the other
    // start 65568 with counter 0.
    EXPECT_FALSE(std::equal(other.begin(), other.begin() + 32, chunk.begin() + 32));
    EXPECT_NE(_deterministic_chunk(65536, 100, run_b()), chunk);
}

TEST(TestData, SelfDescribingUnitsAndChunks) {
    const RunId r = run_a();
    const Bytes u0 = _self_describing_unit(0, r);
    ASSERT_EQ(u0.size(), 512u);
    const Digest span0 = sha256({ByteView(r.data(), r.size()), be64(0)});
    // The filler restarts the digest every 32 bytes after the header; byte 511 is digest byte 503
    // % 32 = 23.
    for (std::size_t i = 8; i < 512; ++i) ASSERT_EQ(u0[i], span0[(i - 8) % 32]) << i;

    // Offset 0, length 1300: units 0 and 512, then the first 276 bytes of unit 1024.
    const Bytes u1024 = _self_describing_unit(1024, r);
    EXPECT_EQ(_self_describing_chunk(0, 1300, r),
              concat({u0, _self_describing_unit(512, r), Bytes(u1024.begin(), u1024.begin() + 276)}));
    // Units follow the chunk's own start, even off the 512-byte grid.
    const Bytes off_grid = _self_describing_chunk(100, 1024, r);
    EXPECT_EQ(header(ByteView(off_grid).subspan(0, 8)), 100u);
    EXPECT_EQ(header(ByteView(off_grid).subspan(512, 8)), 612u);
    EXPECT_EQ(Bytes(off_grid.begin() + 512, off_grid.end()), _self_describing_unit(612, r));

    // The filler belongs to the span of the unit's start.
    const Bytes last_in_span = _self_describing_unit(1048064, r);
    const Bytes next_span = _self_describing_unit(1048576, r);
    // 1048064 is 512 below the boundary, so it still belongs to span 0 and shares the filler of
    // unit 0, while 1048576 opens span 1.
    EXPECT_TRUE(std::equal(u0.begin() + 8, u0.end(), last_in_span.begin() + 8));
    EXPECT_FALSE(std::equal(last_in_span.begin() + 8, last_in_span.end(), next_span.begin() + 8));
    // A chunk crossing a span boundary uses both fillers.
    const Bytes across = _self_describing_chunk(1048064, 1024, r);
    EXPECT_EQ(across, concat({last_in_span, next_span}));
}

// One row of the classification table. `first_type` and `first_found` describe the first example,
// so each row needs at least one mismatching unit.
struct ClassifyCase {
    const char* name;
    std::uint64_t offset;
    Bytes expected;
    Bytes actual;
    std::uint64_t addressing, corrupted, altered;
    std::optional<std::uint64_t> estimate;
    std::size_t examples;
    const char* first_type;
    std::optional<std::uint64_t> first_found;
};

// Works on its own copy, so the base chunk can serve several rows. `bit` runs from 0, the lowest,
// to 7.
Bytes flipped(Bytes data, std::size_t byte, int bit) {
    data[byte] ^= static_cast<std::uint8_t>(1u << bit);
    return data;
}

TEST(TestData, ClassifiesMismatchesUnitByUnit) {
    const RunId r = run_a();
    const std::uint64_t MiB = 1048576;
    const Bytes at_8m = _self_describing_chunk(8 * MiB, 4096, r);
    const Bytes at_1m = _self_describing_chunk(MiB, 4096, r);
    // 1000 bytes hold unit 0 whole and 488 bytes of unit 1, so of the eight units one matches and
    // seven count as corrupted.
    const Bytes first_1000 = Bytes(at_1m.begin(), at_1m.begin() + 1000);
    // In the neighbour row, the header at 8 MiB + 512 ends in a zero byte, so flipping its lowest
    // bit names 8 MiB + 513. That position lies in the same span and has the same filler, so the
    // unit matches it completely and counts as addressing despite a single changed bit. The zero
    // unit at position 0 names its own position, so only the bit count decides, and its filler is
    // far more than 7 bits away.
    const std::vector<ClassifyCase> cases = {
        {"wrapped from 8 MiB onto 0", 8 * MiB, at_8m, _self_describing_chunk(0, 4096, r), 8, 0, 0, 8 * MiB, 8,
         "addressing", 0},
        {"one flipped filler bit", 8 * MiB, at_8m, flipped(at_8m, 512 + 100, 3), 0, 0, 1, std::nullopt, 1, "altered",
         std::nullopt},
        {"lowest header bit names a neighbour in the span", 8 * MiB, at_8m, flipped(at_8m, 512 + 7, 0), 1, 0, 0,
         8 * MiB + 512, 1, "addressing", 8 * MiB + 513},
        {"zero-filled", MiB, at_1m, Bytes(4096, 0), 0, 8, 0, std::nullopt, 8, "corrupted", std::nullopt},
        {"0xFF-filled", MiB, at_1m, Bytes(4096, 0xFF), 0, 8, 0, std::nullopt, 8, "corrupted", std::nullopt},
        {"zero unit at position 0", 0, _self_describing_unit(0, r), Bytes(512, 0), 0, 1, 0, std::nullopt, 1,
         "corrupted", std::nullopt},
        {"another run's data", MiB, at_1m, _self_describing_chunk(MiB, 4096, run_b()), 0, 8, 0, std::nullopt, 8,
         "corrupted", std::nullopt},
        {"short read-back: partial and missing units", MiB, at_1m, first_1000, 0, 7, 0, std::nullopt, 7, "corrupted",
         std::nullopt},
        {"nothing read back", MiB, at_1m, Bytes(), 0, 8, 0, std::nullopt, 8, "corrupted", std::nullopt},
    };
    for (const ClassifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Classification got = _classify_mismatch(c.offset, c.expected, c.actual, r);
        EXPECT_EQ(got.addressing, c.addressing);
        EXPECT_EQ(got.corrupted, c.corrupted);
        EXPECT_EQ(got.altered, c.altered);
        EXPECT_EQ(got.real_capacity_estimate, c.estimate);
        // Stops the test on a wrong count, because front() on an empty list is undefined.
        ASSERT_EQ(got.examples.size(), c.examples);
        EXPECT_EQ(got.examples.front().type, c.first_type);
        EXPECT_EQ(got.examples.front().found_offset, c.first_found);
        EXPECT_TRUE(std::is_sorted(got.examples.begin(), got.examples.end(),
                                   [](const auto& a, const auto& b) { return a.offset < b.offset; }));
    }
}

TEST(TestData, ClassificationExamplesAndRecords) {
    const RunId r = run_a();
    const std::uint64_t start = 12 * 1048576;
    // Every unit of a 4 MiB range wrapped: all counted, 20 examples, estimate at the start.
    const Classification all = _classify_mismatch(start, _self_describing_chunk(start, 4194304, r),
                                                  _self_describing_chunk(start - 8388608, 4194304, r), r);
    // 4 MiB divided by 512 gives 8192 units. Each one carries the data of the position 8 MiB
    // lower, so 12582912 reports 4194304.
    EXPECT_EQ(all.addressing, 8192u);
    EXPECT_EQ(all.examples.size(), 20u);
    EXPECT_EQ(all.real_capacity_estimate, start);
    for (std::size_t i = 0; i < all.examples.size(); ++i) {
        EXPECT_EQ(all.examples[i].offset, start + 512 * i);
        EXPECT_EQ(all.examples[i].found_offset, start + 512 * i - 8388608);
    }
    // Comparing the dumped text also fixes the key order, which here is the order of insertion and
    // not alphabetical.
    EXPECT_EQ(all.examples[0].to_json().dump(),
              R"({"offset":12582912,"type":"addressing","found_offset":4194304})");
    EXPECT_EQ(all.counts().dump(), R"({"addressing":8192,"corrupted":0,"altered":0})");

    const Bytes at = _self_describing_chunk(4096, 1024, r);
    // A cap of 1 with two zeroed units separates the length of the list from the counts.
    const Classification few = _classify_mismatch(4096, at, Bytes(1024, 0), r, 1);
    EXPECT_EQ(few.corrupted, 2u);  // the cap bounds the list, never the counts
    EXPECT_EQ(few.examples.size(), 1u);
    // The found_offset key is absent, not null, when the unit names no believable position.
    EXPECT_EQ(few.examples[0].to_json().dump(), R"({"offset":4096,"type":"corrupted"})");
}

}  // namespace
}  // namespace ravlen::drive_detail
