/*
 * Compares the default search and the portable one with std::search on random input, then checks
 * an empty needle and a start beyond the end.
 */
#include "core/bytes.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace ravlen {
namespace {

// Every occurrence, in haystacks of every length around the vector width, from every start.
TEST(FindBytes, FindsWhatStdSearchFinds) {
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t n = 1 + rng() % 8;
        Bytes needle(n);
        // Only four byte values, so that partial and full matches turn up often; zero and 0xFF are
        // among them.
        for (auto& b : needle) b = static_cast<std::uint8_t>("ab\0\xFF"[rng() % 4]);
        Bytes hay(rng() % 150);
        for (auto& b : hay) b = static_cast<std::uint8_t>("ab\0\xFF"[rng() % 4]);
        // Can reach one past the size, which must give NOT_FOUND; the check below keeps the
        // iterator for std::search within range.
        const std::size_t from = hay.empty() ? 0 : rng() % (hay.size() + 2);
        std::size_t want = NOT_FOUND;
        if (from <= hay.size()) {
            const auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), needle.begin(), needle.end());
            if (it != hay.end()) want = static_cast<std::size_t>(it - hay.begin());
        }
        ASSERT_EQ(find_bytes(hay, needle, from), want) << "round " << round;
        ASSERT_EQ(detail::find_bytes_portable(hay, needle, from), want) << "round " << round << ", portable";
    }
    EXPECT_EQ(find_bytes(to_bytes("abc"), {}, 1), 1u);
    EXPECT_EQ(find_bytes(to_bytes("abc"), to_bytes("c"), 4), NOT_FOUND);
}

}  // namespace
}  // namespace ravlen
