// SHA-256 and random bytes from the system's cryptography (BCrypt) on Windows.
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>
#include <vector>

#include "drive_tester/crypto.h"

namespace ravlen::drive_detail {
namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// The algorithm is opened once for the process; each thread keeps one reusable hash object,
// since the test data hashes millions of short inputs.
BCRYPT_ALG_HANDLE sha256_algorithm() {
    static const BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!succeeded(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                     BCRYPT_HASH_REUSABLE_FLAG))) {
            handle = nullptr;
        }
        return handle;
    }();
    return algorithm;
}

class Hasher {
public:
    Hasher() {
        BCRYPT_ALG_HANDLE algorithm = sha256_algorithm();
        if (algorithm == nullptr) return;
        DWORD object_size = 0;
        ULONG got = 0;
        if (!succeeded(::BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_size),
                                           sizeof object_size, &got, 0))) {
            return;
        }
        object_.resize(object_size);
        if (!succeeded(::BCryptCreateHash(algorithm, &hash_, object_.data(), object_size, nullptr, 0,
                                          BCRYPT_HASH_REUSABLE_FLAG))) {
            hash_ = nullptr;
        }
    }
    ~Hasher() {
        if (hash_ != nullptr) ::BCryptDestroyHash(hash_);
    }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    BCRYPT_HASH_HANDLE get() const { return hash_; }

private:
    std::vector<UCHAR> object_;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

Digest sha256(std::initializer_list<ByteView> parts) {
    thread_local Hasher hasher;
    if (hasher.get() == nullptr) throw std::runtime_error("SHA-256 is not available from BCrypt");
    Digest out{};
    bool ok = true;
    for (ByteView part : parts) {
        ok = ok && succeeded(::BCryptHashData(hasher.get(), const_cast<PUCHAR>(part.data()),
                                              static_cast<ULONG>(part.size()), 0));
    }
    // Finishing also resets a reusable hash for the next input, also after a failed step.
    ok = succeeded(::BCryptFinishHash(hasher.get(), out.data(), static_cast<ULONG>(out.size()), 0)) && ok;
    if (!ok) throw std::runtime_error("SHA-256 computation failed in BCrypt");
    return out;
}

void random_bytes(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
        if (!succeeded(::BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            throw std::runtime_error("the random source of BCrypt failed");
        }
        out += piece;
        n -= piece;
    }
}

}  // namespace ravlen::drive_detail
