/*
 * Finds signature headers in two stages: a table filter on a position's first two bytes, then a
 * full compare in verify. build_tables derives the filter tables once from SIGNATURES, and the
 * scans only read them. collect_header_matches first tests starts inside the carry, then runs
 * scan_avx2 over the chunk where it can, and scan_portable from wherever that stopped. This order,
 * with each pass going upwards, makes the positions appended to a row's list rise.
 */
#include "carver/header_search.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define RAVLEN_AVX2_KERNEL 1
#endif

namespace ravlen {
namespace {

using Matches = std::array<std::vector<std::size_t>, SIGNATURES.size()>;

static_assert([] {
    for (const auto& row : SIGNATURES)
        if (row.header.size() < 2) return false;
    return true;
}(), "the filter looks at two header bytes");

struct Tables {
    std::array<std::uint32_t, 256> rows_by_first{};  // bit r: row r's header begins with this byte
    std::array<std::uint64_t, 1024> pairs{};         // bit (a << 8 | b): some header begins with a, b
    // Nibble tables of the SIMD filter: one bucket per distinct first byte, 8 buckets a group.
    // A byte x is in a bucket's first-byte set when lo[x & 15] & hi[x >> 4] has the bucket's bit;
    // the second-byte set is the nibble product of the bucket's second bytes (a superset).
    std::array<std::array<std::uint8_t, 16>, 2> lo1{}, hi1{}, lo2{}, hi2{};
    // Turns false when the headers have more than 16 distinct first bytes; the nibble tables then
    // lack some rows, so only the portable scan may be used.
    bool buckets_fit = true;
};

Tables build_tables() {
    Tables t;
    std::array<int, 256> bucket_of;
    bucket_of.fill(-1);
    int buckets = 0;
    for (std::size_t r = 0; r < SIGNATURES.size(); ++r) {
        const auto a = static_cast<std::uint8_t>(SIGNATURES[r].header[0]);
        const auto b = static_cast<std::uint8_t>(SIGNATURES[r].header[1]);
        // The row number is a bit position in a 32-bit mask, so this needs at most 32 rows.
        t.rows_by_first[a] |= 1u << r;
        const unsigned pair = (unsigned{a} << 8) | b;
        // The pair indexes a bitmap of 64-bit words: the bytes FF D8 give 0xFFD8, which is word
        // 1023, bit 24.
        t.pairs[pair >> 6] |= std::uint64_t{1} << (pair & 63);
        if (bucket_of[a] < 0) bucket_of[a] = buckets++;
        const int bucket = bucket_of[a];
        if (bucket >= 16) {
            t.buckets_fit = false;
            continue;
        }
        const auto group = static_cast<std::size_t>(bucket / 8);
        const auto bit = static_cast<std::uint8_t>(1u << (bucket % 8));
        // A bucket has a single first byte, so that test is exact. Second bytes can mix: 0x12 and
        // 0x34 in one bucket also let 0x14 and 0x32 through, which costs a verify call but loses
        // no match.
        t.lo1[group][a & 15] |= bit;
        t.hi1[group][a >> 4] |= bit;
        t.lo2[group][b & 15] |= bit;
        t.hi2[group][b >> 4] |= bit;
    }
    return t;
}

const Tables& tables() {
    static const Tables t = build_tables();
    return t;
}

// Compares the full headers of the rows that begin with data[i].
inline void verify(const std::uint8_t* data, std::size_t size, std::size_t i, std::size_t base, const Tables& t, Matches& out) {
    std::uint32_t rows = t.rows_by_first[data[i]];
    while (rows != 0) {
        const int r = __builtin_ctz(rows);
        rows &= rows - 1;
        const std::string_view h = SIGNATURES[static_cast<std::size_t>(r)].header;
        // Callers keep i below size, so the subtraction cannot wrap; a header cut off by the
        // buffer's end is not reported.
        if (size - i >= h.size() && std::memcmp(data + i, h.data(), h.size()) == 0) out[static_cast<std::size_t>(r)].push_back(base + i);
    }
}

void scan_portable(const std::uint8_t* data, std::size_t size, std::size_t from, std::size_t base, const Tables& t, Matches& out) {
    for (std::size_t i = from; i + 1 < size; ++i) {
        const unsigned pair = (unsigned{data[i]} << 8) | data[i + 1];
        if ((t.pairs[pair >> 6] >> (pair & 63)) & 1) verify(data, size, i, base, t, out);
    }
}

#ifdef RAVLEN_AVX2_KERNEL
__attribute__((target("avx2"))) inline __m256i bucket_bits(const std::uint8_t* p, const __m256i (&tab)[8]) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i v0l = _mm256_and_si256(v0, nibble);
    // AVX2 has no 8-bit shift, so 16-bit lanes are shifted and the mask drops the bits that came
    // in from the neighbouring byte.
    const __m256i v0h = _mm256_and_si256(_mm256_srli_epi16(v0, 4), nibble);
    const __m256i v1l = _mm256_and_si256(v1, nibble);
    const __m256i v1h = _mm256_and_si256(_mm256_srli_epi16(v1, 4), nibble);
    const __m256i a = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(tab[0], v0l), _mm256_shuffle_epi8(tab[1], v0h)),
        _mm256_and_si256(_mm256_shuffle_epi8(tab[2], v1l), _mm256_shuffle_epi8(tab[3], v1h)));
    const __m256i b = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(tab[4], v0l), _mm256_shuffle_epi8(tab[5], v0h)),
        _mm256_and_si256(_mm256_shuffle_epi8(tab[6], v1l), _mm256_shuffle_epi8(tab[7], v1h)));
    // A nonzero byte marks a candidate; which bucket matched can be lost here, since verify looks
    // the rows up again by first byte.
    return _mm256_or_si256(a, b);
}

__attribute__((target("avx2"))) inline std::uint32_t nonzero_lanes(__m256i v) {
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
}

__attribute__((target("avx2"))) inline __m256i load(const std::array<std::uint8_t, 16>& table) {
    // The byte shuffle looks up within each 128-bit half, so both halves need the 16-entry table.
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
}

// Returns the first position it did not look at.
__attribute__((target("avx2"))) std::size_t scan_avx2(const std::uint8_t* data, std::size_t size, std::size_t base,
                                                      const Tables& t, Matches& out) {
    const __m256i tab[8] = {load(t.lo1[0]), load(t.hi1[0]), load(t.lo2[0]), load(t.hi2[0]),
                            load(t.lo1[1]), load(t.hi1[1]), load(t.lo2[1]), load(t.hi2[1])};
    std::size_t i = 0;
    // Each step reads 65 bytes: 64 positions and the byte after the last.
    for (; i + 65 <= size; i += 64) {
        const __m256i m0 = bucket_bits(data + i, tab);
        const __m256i m1 = bucket_bits(data + i + 32, tab);
        const __m256i any = _mm256_or_si256(m0, m1);
        if (_mm256_testz_si256(any, any)) continue;
        // Bit k stands for position i + k, with m1 in the upper half, so taking the lowest set bit
        // first verifies in rising order.
        std::uint64_t hits = nonzero_lanes(m0) | (std::uint64_t{nonzero_lanes(m1)} << 32);
        while (hits != 0) {
            verify(data, size, i + static_cast<std::size_t>(__builtin_ctzll(hits)), base, t, out);
            hits &= hits - 1;
        }
    }
    return i;
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

void collect_header_matches(ByteView carry, ByteView chunk, Matches& matches, SearchKernel kernel) {
    const Tables& t = tables();
    // Headers that begin in the carried tail: look at the tail joined with the chunk's first bytes.
    if (!carry.empty()) {
        constexpr std::size_t LONGEST = MAX_HEADER_LEN - MAX_HEADER_OFFSET;
        // A header of LONGEST bytes that starts on the carry's last byte reaches LONGEST - 1 bytes
        // into the chunk, so no more is needed.
        const std::size_t after = std::min(chunk.size(), LONGEST - 1);
        std::array<std::uint8_t, 128> small;  // the carried tail is a few dozen bytes
        Bytes large;
        std::uint8_t* edge = small.data();
        if (carry.size() + after > small.size()) {
            large.resize(carry.size() + after);
            edge = large.data();
        }
        std::copy(carry.begin(), carry.end(), edge);
        std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(after), edge + carry.size());
        // Only starts inside the carry are tried, since those in the chunk belong to the scans
        // below; trying them here too would list them twice.
        for (std::size_t i = 0; i < carry.size(); ++i) verify(edge, carry.size() + after, i, 0, t, matches);
    }
    std::size_t from = 0;
    (void)kernel;
#ifdef RAVLEN_AVX2_KERNEL
    // The base carry.size() turns chunk indexes into positions counted from the carry's first
    // byte.
    if (kernel == SearchKernel::best && t.buckets_fit && cpu_has_avx2()) from = scan_avx2(chunk.data(), chunk.size(), carry.size(), t, matches);
#endif
    scan_portable(chunk.data(), chunk.size(), from, carry.size(), t, matches);
}

}  // namespace ravlen
