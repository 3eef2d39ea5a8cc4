#include "io/raw_volume.h"

#include <algorithm>
#include <cerrno>

#include "core/errors.h"
#include "io/aligned_window.h"

namespace ravlen::detail {

Win32RawVolume::Win32RawVolume(std::unique_ptr<VolumeHandle> handle, std::optional<std::int64_t> length)
    : handle_(std::move(handle)), length_(length) {}

std::int64_t Win32RawVolume::seek(std::int64_t offset, int whence) {
    if (whence == 2) throw OsError(EINVAL, SEEK_END_REFUSED);
    position_ = whence == 1 ? position_ + offset : offset;
    return position_;
}

Bytes Win32RawVolume::read(std::int64_t n) {
    if (n < 0) throw OsError(EINVAL, UNBOUNDED_READ_REFUSED);
    if (closed_ || n == 0 || position_ < 0) return {};
    // Past a known end there is nothing to read, so the window never needs to reach beyond it;
    // this also keeps a huge count (from corrupt metadata) from asking for a huge buffer.
    std::int64_t want = n;
    if (length_ && *length_ > position_) want = std::min(want, *length_ - position_);
    const auto position = static_cast<std::uint64_t>(position_);
    const AlignedWindow window = aligned_window(position, static_cast<std::uint64_t>(want), RAW_VOLUME_ALIGN);
    if (!handle_->set_position(window.start)) return {};
    Bytes buffer(static_cast<std::size_t>(window.length));
    const std::optional<std::size_t> got = handle_->read(buffer.data(), buffer.size());
    if (!got) {
        // An unreadable stretch inside the volume reads as zeros, and the position moves past it.
        if (!length_ || position_ >= *length_) return {};
        const std::int64_t count = std::min(n, *length_ - position_);
        position_ += count;
        return Bytes(static_cast<std::size_t>(count), 0);
    }
    const std::size_t skip = static_cast<std::size_t>(position - window.start);
    if (*got <= skip) return {};
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(want), *got - skip);
    buffer.erase(buffer.begin() + static_cast<std::ptrdiff_t>(skip + take), buffer.end());
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(skip));
    position_ += static_cast<std::int64_t>(take);
    return buffer;
}

void Win32RawVolume::close() {
    if (closed_) return;
    closed_ = true;
    handle_->close();
}

}  // namespace ravlen::detail
