/*
 * Waits for asynchronous transfers under a time limit, words the time-out errors, and maps reads
 * and writes at any byte offset onto aligned volume transfers. The wait loop reports only how a
 * transfer ended; raising a time-out or a stored tick exception is left to its caller.
 */
#include "drive_storage/timed_io.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ravlen::drive_detail {
namespace {

// Rounds to whole seconds: 10.0 gives "10" and 1.2 gives "1".
std::string seconds_text(double limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", limit);
    return text;
}

}  // namespace

TransferOutcome wait_for_transfer(PendingTransfer& transfer, const IoLimits& limits, const TickCallback& tick) {
    TransferOutcome outcome;
    const double t0 = transfer.now();
    bool cancelled = false;
    for (;;) {
        const double elapsed = transfer.now() - t0;
        if (!cancelled && elapsed >= limits.limit) {
            transfer.cancel();
            cancelled = true;
        }
        // With a limit of 1.2 and a poll interval of 0.5 the slices are about 0.5, 0.5 and 0.2 s,
        // so the cancel is not delayed to 1.5 s.
        const double slice = cancelled ? limits.cancel_wait : std::min(limits.poll_interval, limits.limit - elapsed);
        // At least 1 ms: a remainder of 0.4 ms would otherwise floor to 0 and make the loop spin
        // without waiting.
        const auto ms = static_cast<std::uint32_t>(std::max(1.0, std::floor(slice * 1000.0)));
        if (transfer.wait(ms)) break;
        if (!cancelled && tick) {
            try {
                // `elapsed` was taken before the slice, so the first tick reports 0 and not 0.5.
                tick(elapsed);
            } catch (...) {
                // The request still owns its memory: cancel it and wait for its end as after a
                // time-out, then let the caller raise this.
                outcome.tick_error = std::current_exception();
                transfer.cancel();
                cancelled = true;
            }
        }
        // Counted from the start, even when a failed tick cancelled early. It is checked only
        // after a full slice, so the default limits give up between 130 and 135 s.
        if (cancelled && transfer.now() - t0 > limits.limit + limits.abandon_after) {
            outcome.end = TransferEnd::abandoned;
            return outcome;
        }
    }
    // A failed tick also ends as timed_out, so tick_error is what tells the two cases apart.
    outcome.end = cancelled ? TransferEnd::timed_out : TransferEnd::finished;
    return outcome;
}

std::string timeout_message(const std::string& op, std::uint64_t offset, double limit) {
    return op + " at offset " + std::to_string(offset) + " timed out after " + seconds_text(limit) +
           "s \xE2\x80\x94 this spot on the drive appears unresponsive, not just slow.";
}

std::string abandon_message(const std::string& op, std::uint64_t offset, double limit) {
    return op + " at offset " + std::to_string(offset) + " timed out after " + seconds_text(limit) +
           "s and did not respond to cancellation either \xE2\x80\x94 this spot on the drive appears completely "
           "unresponsive.";
}

std::string flush_timeout_message(double limit) {
    return "flush timed out after " + seconds_text(limit) +
           "s \xE2\x80\x94 this drive appears unresponsive, not just slow.";
}

RawVolumeAccess::RawVolumeAccess(std::string drive_letter, std::unique_ptr<VolumeTransfers> transfers)
    : drive_letter_(std::move(drive_letter)), transfers_(std::move(transfers)) {}

void RawVolumeAccess::pwrite(std::uint64_t offset, ByteView data, const TickCallback& tick) {
    const AlignedWindow window = aligned_window(offset, data.size(), ALIGN);
    if (window.start == offset && window.length == data.size()) {
        transfers_->write(offset, data, tick);
        return;
    }
    // The neighbouring bytes must survive: 4096 bytes at offset 1000 use the window 0 to 8192, and
    // 0 to 999 and 5096 to 8191 are written back as read.
    Bytes block = transfers_->read(window.start, static_cast<std::size_t>(window.length));
    // A read at the end of the volume can come back short; the copy below needs the full window.
    block.resize(static_cast<std::size_t>(window.length), 0);
    std::copy(data.begin(), data.end(), block.begin() + static_cast<std::ptrdiff_t>(offset - window.start));
    transfers_->write(window.start, block, tick);
}

Bytes RawVolumeAccess::pread(std::uint64_t offset, std::size_t n, const TickCallback&) {
    const AlignedWindow window = aligned_window(offset, n, ALIGN);
    Bytes block = transfers_->read(window.start, static_cast<std::size_t>(window.length));
    const std::size_t skip = static_cast<std::size_t>(offset - window.start);
    // Also keeps the unsigned subtraction below from wrapping when the read ended before the asked
    // offset.
    if (block.size() <= skip) return {};
    const std::size_t take = std::min(n, block.size() - skip);
    return Bytes(block.begin() + static_cast<std::ptrdiff_t>(skip), block.begin() + static_cast<std::ptrdiff_t>(skip + take));
}

void RawVolumeAccess::close() noexcept {
    // The destructor calls this again after an explicit close.
    if (closed_) return;
    closed_ = true;
    transfers_->close();
}

}  // namespace ravlen::drive_detail
