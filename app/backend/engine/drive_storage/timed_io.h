#pragma once
// Time-limited transfers and raw volume access: the rules, kept apart from the Windows calls
// (win_io.h, win_io_windows.cpp) so that every system's tests cover them.
//
// A single read, write or flush on a failing drive can block for an unbounded time on Windows,
// and neither a stop request nor ending the process interrupts it. So every transfer of the
// drive tester there is issued asynchronously and waited on in short slices under a hard limit;
// past the limit the one pending request is cancelled. The memory that the system writes into
// belongs to the transfer until the system has signalled its end; a transfer that never ends is
// abandoned and its memory kept for good (see orphaned transfers in win_io.h).

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "drive_storage/drive_storage.h"
#include "io/aligned_window.h"

namespace ravlen::drive_detail {

inline constexpr double IO_TIMEOUT_SECONDS = 10.0;
inline constexpr std::uint64_t NO_BUFFERING_ALIGN = 4096;

// The time limits of one transfer, in seconds. Tests shorten them.
struct IoLimits {
    double limit = IO_TIMEOUT_SECONDS;  // after this the request is cancelled
    double poll_interval = 0.5;         // wait slice before the limit, and the cadence of ticks
    double cancel_wait = 5.0;           // wait slice once cancelled
    double abandon_after = 120.0;       // past limit + this, a cancelled request is given up
};

// The system's side of one pending transfer.
class PendingTransfer {
public:
    virtual ~PendingTransfer() = default;
    virtual double now() = 0;  // seconds, monotonic
    // Waits up to `ms` milliseconds; true once the system has signalled the transfer's end.
    virtual bool wait(std::uint32_t ms) = 0;
    // Asks the system to cancel this one request.
    virtual void cancel() = 0;
};

enum class TransferEnd {
    finished,   // ended within the limit
    timed_out,  // cancelled at the limit (or after a failed tick) and ended then
    abandoned,  // cancelled and still not ended at limit + abandon_after
};

struct TransferOutcome {
    TransferEnd end = TransferEnd::finished;
    // A tick callback that failed while the request was pending: the request was cancelled, and
    // this is for the caller to raise once the transfer's memory is released.
    std::exception_ptr tick_error;
};

// Waits for a pending transfer: slices of the poll interval (the last one cut at the limit),
// `tick` with the seconds elapsed after each slice that ended without the transfer, a cancel at
// the limit, then slices of cancel_wait until the transfer ends or is abandoned.
TransferOutcome wait_for_transfer(PendingTransfer& transfer, const IoLimits& limits, const TickCallback& tick);

// "write at offset 4096 timed out after 10s — this spot on the drive appears unresponsive, not
// just slow." (`op` is "write" or "read"; the limit is written without decimals).
std::string timeout_message(const std::string& op, std::uint64_t offset, double limit);
// The same when the request did not even end after its cancel.
std::string abandon_message(const std::string& op, std::uint64_t offset, double limit);
std::string flush_timeout_message(double limit);

inline AlignedWindow _win_align_window(std::uint64_t offset, std::uint64_t length,
                                       std::uint64_t align = NO_BUFFERING_ALIGN) {
    return aligned_window(offset, length, align);
}

// The time-limited transfers on one raw volume handle (Windows: locked and dismounted).
class VolumeTransfers {
public:
    virtual ~VolumeTransfers() = default;
    virtual Bytes read(std::uint64_t offset, std::size_t n) = 0;
    virtual void write(std::uint64_t offset, ByteView data, const TickCallback& tick) = 0;
    virtual void flush() = 0;
    virtual std::optional<std::int64_t> length() = 0;
    // Unlocks and closes; never throws.
    virtual void close() noexcept = 0;
};

// A whole volume for the raw tests, at any byte offset: the volume takes only 4096-aligned
// transfers, so an unaligned write reads its window, lays the data in and writes the window
// back, and a read cuts the asked bytes out of its window.
class RawVolumeAccess final : public RawVolume {
public:
    static constexpr std::uint64_t ALIGN = 4096;

    RawVolumeAccess(std::string drive_letter, std::unique_ptr<VolumeTransfers> transfers);
    ~RawVolumeAccess() override { close(); }

    void pwrite(std::uint64_t offset, ByteView data, const TickCallback& tick = {}) override;
    Bytes pread(std::uint64_t offset, std::size_t n, const TickCallback& tick = {}) override;
    void fsync_at(std::uint64_t) override { flush(); }
    void close() noexcept override;
    std::optional<std::int64_t> get_length() override { return transfers_->length(); }

    void flush() { transfers_->flush(); }
    const std::string& drive_letter() const { return drive_letter_; }

private:
    std::string drive_letter_;
    std::unique_ptr<VolumeTransfers> transfers_;
    bool closed_ = false;
};

}  // namespace ravlen::drive_detail
