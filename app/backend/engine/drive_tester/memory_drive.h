#pragma once
// Test support: an in-memory drive model behind TestStorage, and a clock that only moves when
// told. The model stands for the storage beneath the test data: a claimed address space stored
// modulo a smaller real size (a counterfeit drive), ranges whose writes or reads fail, bits that
// read back flipped, and a point past which reads come back short.

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drive_tester/detail.h"

namespace ravlen::drive_detail {

// A run identifier that tests can name.
inline RunId test_run_id(std::uint8_t fill) {
    RunId id{};
    id.fill(fill);
    return id;
}

// What a drive does with addresses at and past its real size.
enum class Beyond {
    wrap,    // stored modulo the real size, over lower data
    zeros,   // writes dropped, reads return zeros
    errors,  // writes dropped, reads fail
};

struct DriveModel {
    std::uint64_t real_bytes = 0;  // 0: every address has a place of its own
    Beyond beyond = Beyond::wrap;
    // A controller that answers reads from its copy of the last `cache_bytes` written (whole
    // writes, newest first), whatever the storage beneath holds.
    std::uint64_t cache_bytes = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> failing_writes;  // [start, end) addresses
    std::vector<std::pair<std::uint64_t, std::uint64_t>> failing_reads;
    std::vector<std::pair<std::uint64_t, int>> flipped_bits;  // physical byte, bit number
    std::uint64_t read_end = std::numeric_limits<std::uint64_t>::max();  // reads stop here
};

// A counterfeit drive: `real` bytes really stored, `beyond` past them, behind a write cache.
inline DriveModel counterfeit(std::uint64_t real, Beyond beyond, std::uint64_t cache = 0) {
    DriveModel m;
    m.real_bytes = real;
    m.beyond = beyond;
    m.cache_bytes = cache;
    return m;
}

class FakeClock final : public Clock {
public:
    double now() override { return time; }
    void sleep(double seconds) override { time += seconds; }
    double time = 1000.0;
};

class MemoryDrive {
public:
    explicit MemoryDrive(DriveModel model = {}) : model_(std::move(model)) {}

    void write(std::uint64_t address, ByteView data);
    Bytes read(std::uint64_t address, std::size_t n);

    std::uint64_t bytes_written() const { return bytes_written_; }
    std::uint64_t writes() const { return writes_; }
    std::uint64_t reads() const { return reads_; }
    std::uint64_t flushes = 0;
    bool fail_flushes = false;
    // When set, every transfer advances it by `seconds_per_mib` for each MiB moved.
    FakeClock* clock = nullptr;
    double seconds_per_mib = 0.0;

private:
    static constexpr std::uint64_t PAGE = 65536;
    std::uint64_t physical(std::uint64_t address) const;
    void spend(std::size_t bytes);

    bool dropped(std::uint64_t address) const;
    void remember(std::uint64_t address, ByteView data);
    void overlay_cache(std::uint64_t address, Bytes& out) const;

    DriveModel model_;
    std::deque<std::pair<std::uint64_t, Bytes>> cache_;
    std::uint64_t cached_bytes_ = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> pages_;
    std::uint64_t bytes_written_ = 0;
    std::uint64_t writes_ = 0;
    std::uint64_t reads_ = 0;
};

// A TestStorage over a MemoryDrive that records whether the test cleaned up after itself.
class MemoryStorage final : public TestStorage {
public:
    explicit MemoryStorage(MemoryDrive& drive) : drive_(drive) {}
    void pwrite(std::uint64_t offset, ByteView data, const TickCallback& = {}) override { drive_.write(offset, data); }
    Bytes pread(std::uint64_t offset, std::size_t n, const TickCallback& = {}) override { return drive_.read(offset, n); }
    void fsync_at(std::uint64_t) override;
    void close() noexcept override { closed = true; }
    void remove_all() noexcept override { removed = true; }

    bool closed = false;
    bool removed = false;

private:
    MemoryDrive& drive_;
};

// Opens views of one drive for the tests that open their storage themselves, and counts the
// views that were closed and removed before the test let go of them.
struct MemoryOpener {
    MemoryDrive& drive;
    int closed_and_removed = 0;

    StorageOpener opener();
};

}  // namespace ravlen::drive_detail
