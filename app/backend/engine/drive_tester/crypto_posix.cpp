// SHA-256 and random bytes from OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "drive_tester/crypto.h"

namespace ravlen::drive_detail {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// Fetching the algorithm and allocating a context cost more than hashing 32 bytes, and the test
// data hashes millions of short inputs, so each thread keeps one of each.
struct Hasher {
    std::unique_ptr<EVP_MD, MdFree> md{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
};

}  // namespace

Digest sha256(std::initializer_list<ByteView> parts) {
    thread_local Hasher hasher;
    if (!hasher.md || !hasher.ctx) throw std::runtime_error("SHA-256 is not available from libcrypto");
    EVP_MD_CTX* ctx = hasher.ctx.get();
    Digest out{};
    unsigned int len = 0;
    bool ok = EVP_DigestInit_ex(ctx, hasher.md.get(), nullptr) == 1;
    for (ByteView part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
    if (!ok) throw std::runtime_error("SHA-256 computation failed in libcrypto");
    return out;
}

void random_bytes(std::uint8_t* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("the random source of libcrypto failed");
}

}  // namespace ravlen::drive_detail
