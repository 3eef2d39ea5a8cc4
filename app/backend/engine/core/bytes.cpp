#include "core/bytes.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define RAVLEN_AVX2_FIND 1
#endif

namespace ravlen {
namespace {

// memchr for the needle's last byte, which for format markers (FF D9, 00 3B, IEND's CRC) is far
// rarer than the first, then a comparison of the rest.
std::size_t find_portable(const std::uint8_t* hay, std::size_t size, const std::uint8_t* needle, std::size_t n, std::size_t from) {
    const std::uint8_t* end = hay + size;
    const std::uint8_t* p = hay + from + n - 1;
    while (p < end) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, needle[n - 1], static_cast<std::size_t>(end - p)));
        if (p == nullptr) return NOT_FOUND;
        if (std::memcmp(p - (n - 1), needle, n - 1) == 0) return static_cast<std::size_t>(p - hay) - (n - 1);
        ++p;
    }
    return NOT_FOUND;
}

#ifdef RAVLEN_AVX2_FIND
// 32 positions at a time: a position is a candidate when its first, second and last bytes match
// (for text such as HTML a single byte like '>' is everywhere, three together are rare).
__attribute__((target("avx2"))) std::size_t find_avx2(const std::uint8_t* hay, std::size_t size, const std::uint8_t* needle,
                                                      std::size_t n, std::size_t from) {
    const __m256i first = _mm256_set1_epi8(static_cast<char>(needle[0]));
    const __m256i second = _mm256_set1_epi8(static_cast<char>(needle[1]));
    const __m256i last = _mm256_set1_epi8(static_cast<char>(needle[n - 1]));
    std::size_t i = from;
    for (; i + n - 1 + 32 <= size; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i + 1));
        const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i + n - 1));
        const __m256i hit = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, second)),
                                             _mm256_cmpeq_epi8(z, last));
        auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (n <= 3 || std::memcmp(hay + at + 2, needle + 2, n - 3) == 0) return at;
            mask &= mask - 1;
        }
    }
    return i + n <= size ? find_portable(hay, size, needle, n, i) : NOT_FOUND;
}

bool has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

std::size_t find(ByteView hay, ByteView needle, std::size_t from, bool vector_path) {
    const std::size_t n = needle.size();
    if (from > hay.size() || hay.size() - from < n) return NOT_FOUND;
    if (n == 0) return from;
    if (n == 1) {
        const void* p = std::memchr(hay.data() + from, needle[0], hay.size() - from);
        return p == nullptr ? NOT_FOUND : static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - hay.data());
    }
#ifdef RAVLEN_AVX2_FIND
    if (vector_path && has_avx2()) return find_avx2(hay.data(), hay.size(), needle.data(), n, from);
#else
    (void)vector_path;
#endif
    return find_portable(hay.data(), hay.size(), needle.data(), n, from);
}

}  // namespace

std::size_t find_bytes(ByteView hay, ByteView needle, std::size_t from) { return find(hay, needle, from, true); }

namespace detail {
std::size_t find_bytes_portable(ByteView hay, ByteView needle, std::size_t from) { return find(hay, needle, from, false); }
}  // namespace detail

}  // namespace ravlen
