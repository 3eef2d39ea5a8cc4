/*
 * Simulates a drive in memory, including ones that hold less than they accept. Writes go into
 * pages allocated on first use; past the real size they either wrap onto earlier addresses or are
 * dropped, and dropped ranges read back as zeros or as an error. A write cache laid over each read
 * can hide this until older entries are evicted. Failing ranges, flipped bits and failing flushes
 * can be set up, and transfers advance an optional clock. Storages made by the opener share one
 * drive and report back when they are destroyed.
 */
#include "drive_tester/memory_drive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/errors.h"

namespace ravlen::drive_detail {
namespace {

// Ranges are half-open. Against 100 to 200, a transfer of 20 bytes at 190 overlaps and one
// starting at 200 does not.
bool overlaps(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::uint64_t start, std::uint64_t n) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const auto& r) { return start < r.second && r.first < start + n; });
}

// Counts its storage as closed and removed when the test is done with it.
class TrackedStorage final : public TestStorage {
public:
    TrackedStorage(MemoryDrive& drive, MemoryOpener& owner) : inner_(drive), owner_(owner) {}
    ~TrackedStorage() override {
        // Counted on destruction, while inner_ still exists, so the owner must outlive the
        // storage.
        if (inner_.closed && inner_.removed) ++owner_.closed_and_removed;
    }
    void pwrite(std::uint64_t o, ByteView d, const TickCallback& t) override { inner_.pwrite(o, d, t); }
    Bytes pread(std::uint64_t o, std::size_t n, const TickCallback& t) override { return inner_.pread(o, n, t); }
    void fsync_at(std::uint64_t o) override { inner_.fsync_at(o); }
    void close() noexcept override { inner_.close(); }
    void remove_all() noexcept override { inner_.remove_all(); }

private:
    MemoryStorage inner_;
    MemoryOpener& owner_;
};

}  // namespace

bool MemoryDrive::dropped(std::uint64_t address) const {
    // A real size of 0 means no limit. Wrapping drives drop nothing, because physical folds the
    // address instead.
    return model_.real_bytes != 0 && model_.beyond != Beyond::wrap && address >= model_.real_bytes;
}

void MemoryDrive::remember(std::uint64_t address, ByteView data) {
    if (model_.cache_bytes == 0) return;
    cache_.emplace_back(address, Bytes(data.begin(), data.end()));
    cached_bytes_ += data.size();
    // Evicts whole writes, oldest first. With a 100-byte cache, a third 40-byte write makes 120,
    // so the first goes and 80 remain. A write larger than the cache evicts itself.
    while (cached_bytes_ > model_.cache_bytes && !cache_.empty()) {
        cached_bytes_ -= cache_.front().second.size();
        cache_.pop_front();
    }
}

void MemoryDrive::overlay_cache(std::uint64_t address, Bytes& out) const {
    for (const auto& [at, data] : cache_) {  // oldest first, so newer writes win
        const std::uint64_t from = std::max(at, address);
        const std::uint64_t to = std::min(at + data.size(), address + out.size());
        // Copies only the shared part. For 50 cached bytes at 100 and a read of 100 bytes at 120,
        // it copies 30 bytes from cache offset 20 to output offset 0.
        if (from < to) std::memcpy(out.data() + (from - address), data.data() + (from - at), to - from);
    }
}

std::uint64_t MemoryDrive::physical(std::uint64_t address) const {
    // With a real size of 1000, address 2300 lands on 300.
    return model_.real_bytes == 0 ? address : address % model_.real_bytes;
}

void MemoryDrive::spend(std::size_t bytes) {
    if (clock) clock->time += seconds_per_mib * static_cast<double>(bytes) / 1048576.0;
}

void MemoryDrive::write(std::uint64_t address, ByteView data) {
    ++writes_;
    bytes_written_ += data.size();
    spend(data.size());
    // Touching a failing range rejects the whole write, cache included, though its count and time
    // are already charged.
    if (overlaps(model_.failing_writes, address, data.size())) throw_os_error(EIO, "memory drive");
    // Comes before the drop check, so data past the real size still reads back correctly while
    // cached.
    remember(address, data);
    for (std::size_t i = 0; i < data.size();) {
        if (dropped(address + i)) break;  // the rest lies past the real size as well
        const std::uint64_t where = physical(address + i);
        const std::uint64_t in_page = where % PAGE;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(PAGE - in_page, data.size() - i));
        // Also stops the piece at the real end. With a real size of 10000, a piece at 9990 gets at
        // most 10 bytes and the rest goes on at 0.
        if (model_.real_bytes) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, model_.real_bytes - where));
        auto& page = pages_[where / PAGE];
        if (!page) page = std::make_unique<std::uint8_t[]>(PAGE);  // zero-filled
        std::memcpy(page.get() + in_page, data.data() + i, n);
        i += n;
    }
}

Bytes MemoryDrive::read(std::uint64_t address, std::size_t n) {
    ++reads_;
    spend(n);
    if (overlaps(model_.failing_reads, address, n)) throw_os_error(EIO, "memory drive");
    if (address >= model_.read_end) return {};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, model_.read_end - address));
    // Checking the last byte is enough, since every address after the first dropped one is dropped
    // too.
    if (model_.beyond == Beyond::errors && dropped(address + n - 1)) throw_os_error(EIO, "memory drive");
    Bytes out(n, 0);
    for (std::size_t i = 0; i < n;) {
        if (dropped(address + i)) break;  // zeros from here on
        const std::uint64_t where = physical(address + i);
        const std::uint64_t in_page = where % PAGE;
        std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(PAGE - in_page, n - i));
        if (model_.real_bytes) len = static_cast<std::size_t>(std::min<std::uint64_t>(len, model_.real_bytes - where));
        const auto it = pages_.find(where / PAGE);
        if (it != pages_.end()) std::memcpy(out.data() + i, it->second.get() + in_page, len);
        // Bits flip by physical address, so each address that wraps onto the byte sees the change.
        // Stored pages stay as written.
        for (const auto& [byte, bit] : model_.flipped_bits) {
            if (byte >= where && byte < where + len) out[i + (byte - where)] ^= static_cast<std::uint8_t>(1u << bit);
        }
        i += len;
    }
    // Must come last, so that cached data covers zeros and flipped bits.
    overlay_cache(address, out);
    return out;
}

void MemoryStorage::fsync_at(std::uint64_t) {
    ++drive_.flushes;
    if (drive_.fail_flushes) throw_os_error(EIO, "memory drive");
}

StorageOpener MemoryOpener::opener() {
    // Captures this, so the MemoryOpener must outlive the returned function.
    return [this]() -> std::unique_ptr<TestStorage> { return std::make_unique<TrackedStorage>(drive, *this); };
}

}  // namespace ravlen::drive_detail
