/*
 * Serves reads from a byte buffer and throws EIO once the position reaches the configured failure
 * offset.
 */
#include <algorithm>
#include <cerrno>

#include "core/errors.h"
#include "io/raw_stream.h"

namespace ravlen {

std::int64_t MemoryRawStream::seek(std::int64_t offset, int whence) {
    std::int64_t base = whence == 1 ? pos_ : whence == 2 ? static_cast<std::int64_t>(data_.size()) : 0;
    if (whence < 0 || whence > 2) throw_os_error(EINVAL, "");
    std::int64_t target = base + offset;
    if (target < 0) throw_os_error(EINVAL, "");
    pos_ = target;
    return pos_;
}

Bytes MemoryRawStream::read(std::int64_t n) {
    if (closed_) throw_os_error(EBADF, "");
    if (fail_from_ >= 0 && pos_ >= fail_from_) throw_os_error(EIO, "");
    const auto size = static_cast<std::int64_t>(data_.size());
    if (pos_ >= size || n == 0) return {};
    std::int64_t count = n < 0 ? size - pos_ : std::min(n, size - pos_);
    // Stops a read at the failure offset, so the good bytes before it still arrive: with 100
    // bytes, failure at 60 and position 50, read(20) returns 10 and the next read throws.
    if (fail_from_ >= 0 && pos_ + count > fail_from_) count = fail_from_ - pos_;
    Bytes out(data_.begin() + pos_, data_.begin() + pos_ + count);
    pos_ += count;
    return out;
}

}  // namespace ravlen
