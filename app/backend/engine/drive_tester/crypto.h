#pragma once
// The two cryptographic services the drive tester needs: SHA-256 and a strong random source.
// Each platform backs them with its own library (OpenSSL's libcrypto on Linux and macOS), so the
// test-data code above them is the same everywhere.

#include <array>
#include <cstdint>
#include <initializer_list>

#include "core/bytes.h"

namespace ravlen::drive_detail {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the given parts laid one after another.
Digest sha256(std::initializer_list<ByteView> parts);

// Fills `out` from the operating system's cryptographically strong random source. Throws
// std::runtime_error when the source fails (nothing sensible can be tested without it).
void random_bytes(std::uint8_t* out, std::size_t n);

}  // namespace ravlen::drive_detail
