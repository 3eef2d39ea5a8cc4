// The platform's SHA-256 and random source (OpenSSL here, BCrypt on Windows) against known answers.
#include "drive_tester/crypto.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ravlen::drive_detail {
namespace {

// Exercises hashing and random bytes through the shared header alone, so the same tests fit either
// platform's backend. Digests are compared as lowercase hex with fixed strings; random output,
// having no known answer, is judged by its spread of values.
ByteView view(std::string_view text) { return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

std::string hex(const Digest& d) {
    std::string out;
    char two[3];
    for (const std::uint8_t b : d) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

TEST(Crypto, Sha256KnownAnswersWholeAndInParts) {
    // These 56 bytes plus SHA-256's minimum 9 bytes of padding exceed one 64-byte block.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256({view("abc")})), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string expected = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
    EXPECT_EQ(hex(sha256({view(two_blocks)})), expected);
    // The substr temporaries live until the full expression ends, so the views stay valid while
    // hashing.
    EXPECT_EQ(hex(sha256({view(two_blocks.substr(0, 17)), view(""), view(two_blocks.substr(17))})), expected);
}

TEST(Crypto, RandomBytesFillTheWholeBufferAndDiffer) {
    std::vector<std::uint8_t> a(1 << 20, 0), b(1 << 20, 0);
    random_bytes(a.data(), a.size());
    random_bytes(b.data(), b.size());
    EXPECT_NE(a, b);
    // Every byte value turns up in a megabyte of random bytes, also in its last kilobytes.
    for (const auto* part : {&a, &b}) {
        std::vector<bool> seen(256, false);
        // A tail left unfilled would show only zeros; 8192 random bytes miss some value about 3
        // times in 10^12.
        std::for_each(part->end() - 8192, part->end(), [&](std::uint8_t v) { seen[v] = true; });
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
    }
    EXPECT_NO_THROW(random_bytes(nullptr, 0));
}

}  // namespace
}  // namespace ravlen::drive_detail
