/*
 * Maps positions in a window onto another stream by adding a base offset; each transfer first
 * places the underlying stream afresh, so moves made elsewhere between calls do no harm.
 */
#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/errors.h"
#include "io/raw_stream.h"

namespace ravlen {

OffsetRawStream::OffsetRawStream(RawStream& inner, std::int64_t base, std::optional<std::int64_t> length)
    : inner_(inner), base_(std::max<std::int64_t>(base, 0)) {
    if (length) length_ = std::max<std::int64_t>(*length, 0);
}

std::int64_t OffsetRawStream::seek(std::int64_t offset, int whence) {
    if (whence < 0 || whence > 2) throw_os_error(EINVAL, "");
    std::int64_t origin = 0;
    if (whence == 1) {
        origin = pos_;
    } else if (whence == 2) {
        if (length_) {
            origin = *length_;
        } else {
            // The end of the underlying stream, seen from the window's start.
            origin = std::max<std::int64_t>(inner_.seek(0, 2) - base_, 0);
        }
    }
    // The first test avoids forming an overflowing sum. A zero or negative offset cannot overflow,
    // because origin is never negative.
    if ((offset > 0 && origin > std::numeric_limits<std::int64_t>::max() - offset) || origin + offset < 0) {
        throw_os_error(EINVAL, "");
    }
    pos_ = origin + offset;
    return pos_;
}

Bytes OffsetRawStream::read(std::int64_t n) {
    if (closed_) throw_os_error(EBADF, "");
    if (n == 0) return {};
    if (length_) {
        if (pos_ >= *length_) return {};
        const std::int64_t left = *length_ - pos_;
        n = n < 0 ? left : std::min(n, left);
    }
    // Here base_ + pos_ would overflow, so the position counts as past the end.
    if (pos_ > std::numeric_limits<std::int64_t>::max() - base_) return {};
    inner_.seek(base_ + pos_);
    // n may still be huge here, as the window can be longer than the stream beneath it.
    Bytes out = n < 0 ? inner_.read(-1) : read_up_to(inner_, n);
    pos_ += static_cast<std::int64_t>(out.size());
    return out;
}

}  // namespace ravlen
