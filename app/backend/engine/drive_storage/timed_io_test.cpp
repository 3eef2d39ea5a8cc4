/*
 * Checks the wait loop and the raw volume access without a device and without real waiting. The
 * simulated transfer moves its clock only inside wait(), so the times of ticks, cancels and the
 * final return can be worked out exactly from the limits. The in-memory volume logs each call it
 * receives, which lets the tests compare the order, offsets and lengths of the transfers as well
 * as the resulting bytes.
 */
#include "drive_storage/timed_io.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace ravlen::drive_detail {
namespace {

// A transfer on a simulated clock (whole milliseconds, so no rounding creeps in): it ends
// `ends_after` seconds after it was issued, or, once cancelled, `cancel_takes` seconds after the
// cancel (never, when that is absent).
class SimulatedTransfer final : public PendingTransfer {
public:
    SimulatedTransfer(std::optional<double> ends_after, std::optional<double> cancel_takes)
        : ends_after_(ms(ends_after)), cancel_takes_(ms(cancel_takes)) {}

    double now() override { return static_cast<double>(clock_) / 1000.0; }
    // Jumps straight to the transfer's end if that falls within the slice, otherwise uses up the
    // whole slice. The clock never runs backwards, even if the end already lies in the past.
    bool wait(std::uint32_t slice) override {
        slices.push_back(slice);
        const std::int64_t until = clock_ + slice;
        const std::optional<std::int64_t> end = end_time();
        if (end && *end <= until) {
            clock_ = std::max(clock_, *end);
            return true;
        }
        clock_ = until;
        return false;
    }
    void cancel() override {
        // Each cancel is logged, but only the first one sets the end time, so a test can detect
        // repeated cancels.
        cancels.push_back(now());
        if (!cancelled_at_) cancelled_at_ = clock_;
    }

    std::vector<std::uint32_t> slices;
    std::vector<double> cancels;

private:
    static std::optional<std::int64_t> ms(std::optional<double> seconds) {
        if (!seconds) return std::nullopt;
        // Adding 0.5 rounds to the nearest millisecond; a product just below a whole number would
        // otherwise lose one.
        return static_cast<std::int64_t>(*seconds * 1000.0 + 0.5);
    }
    // The earlier of the natural end and the end after a cancel; empty means the transfer never
    // ends.
    std::optional<std::int64_t> end_time() const {
        std::optional<std::int64_t> end = ends_after_;
        if (cancelled_at_ && cancel_takes_) {
            const std::int64_t after_cancel = *cancelled_at_ + *cancel_takes_;
            end = end ? std::min(*end, after_cancel) : after_cancel;
        }
        return end;
    }

    std::int64_t clock_ = 0;
    std::optional<std::int64_t> ends_after_;
    std::optional<std::int64_t> cancel_takes_;
    std::optional<std::int64_t> cancelled_at_;
};

TEST(TimedIo, ASlowTransferTicksEveryHalfSecondAndFinishes) {
    SimulatedTransfer transfer(3.2, std::nullopt);  // ends a little after 3 s
    std::vector<double> ticks;
    const TransferOutcome out = wait_for_transfer(transfer, {}, [&](double elapsed) { ticks.push_back(elapsed); });
    EXPECT_EQ(out.end, TransferEnd::finished);
    // Slices end at 0.5, 1.0 and so on up to 3.0 without the transfer, giving six ticks. The
    // seventh slice contains 3.2 and returns true, so no tick follows it.
    ASSERT_EQ(ticks.size(), 6u);
    for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i], 0.5 * static_cast<double>(i), 1e-9);
    EXPECT_TRUE(transfer.cancels.empty());
}

TEST(TimedIo, AtTheLimitTheRequestIsCancelledOnceAndTimesOut) {
    SimulatedTransfer transfer(std::nullopt, 0.2);
    int ticks = 0;
    const TransferOutcome out = wait_for_transfer(transfer, {}, [&](double) { ++ticks; });
    EXPECT_EQ(out.end, TransferEnd::timed_out);
    ASSERT_EQ(transfer.cancels.size(), 1u);
    EXPECT_NEAR(transfer.cancels[0], 10.0, 0.002);
    // Ten seconds hold twenty slices of 0.5 s.
    EXPECT_EQ(ticks, 20);  // none after the cancel
    EXPECT_EQ(transfer.slices.back(), 5000u);
}

TEST(TimedIo, TheLastSliceStopsAtTheLimit) {
    // With a cancel that takes no time, the wait after it succeeds at once and the clock stays at
    // the limit.
    SimulatedTransfer transfer(std::nullopt, 0.0);
    const TransferOutcome out = wait_for_transfer(transfer, IoLimits{.limit = 1.2}, {});
    EXPECT_EQ(out.end, TransferEnd::timed_out);
    ASSERT_EQ(transfer.cancels.size(), 1u);
    EXPECT_NEAR(transfer.cancels[0], 1.2, 0.002);
    ASSERT_GE(transfer.slices.size(), 4u);
    EXPECT_EQ(transfer.slices[0], 500u);
    EXPECT_EQ(transfer.slices[1], 500u);
    // In floating point 1.2 - 1.0 falls just under 0.2 and floors to 199 ms, which leaves one more
    // slice of 1 ms. Hence the tolerance here and the lower bound on the count above.
    EXPECT_NEAR(transfer.slices[2], 200, 1);  // the rest of the limit
    EXPECT_EQ(transfer.slices.back(), 5000u);
}

TEST(TimedIo, ARequestThatIgnoresItsCancelIsAbandonedAfter130Seconds) {
    SimulatedTransfer transfer(std::nullopt, std::nullopt);
    const TransferOutcome out = wait_for_transfer(transfer, {}, {});
    EXPECT_EQ(out.end, TransferEnd::abandoned);
    // After the cancel at 10 s the clock moves in 5 s steps. At exactly 130 s the limit is reached
    // but not exceeded, so one more slice runs.
    EXPECT_GT(transfer.now(), 130.0);
    EXPECT_LE(transfer.now(), 135.0);
}

TEST(TimedIo, AFailingTickCancelsAndWaitsForTheEndBeforeReporting) {
    SimulatedTransfer transfer(std::nullopt, 1.0);
    const TransferOutcome out =
        wait_for_transfer(transfer, {}, [](double elapsed) { if (elapsed >= 1.0) throw std::runtime_error("stop"); });
    EXPECT_EQ(out.end, TransferEnd::timed_out);
    ASSERT_TRUE(out.tick_error);
    EXPECT_THROW(std::rethrow_exception(out.tick_error), std::runtime_error);
    ASSERT_EQ(transfer.cancels.size(), 1u);
    EXPECT_NEAR(transfer.cancels[0], 1.5, 0.002);
    EXPECT_NEAR(transfer.now(), 2.5, 0.002);  // the transfer's end was waited for
}

TEST(TimedIo, Messages) {
    EXPECT_EQ(timeout_message("write", 4096, 10.0),
              "write at offset 4096 timed out after 10s \xE2\x80\x94 this spot on the drive appears unresponsive, not "
              "just slow.");
    EXPECT_EQ(abandon_message("read", 0, 10.0),
              "read at offset 0 timed out after 10s and did not respond to cancellation either \xE2\x80\x94 this spot "
              "on the drive appears completely unresponsive.");
    EXPECT_EQ(flush_timeout_message(10.0),
              "flush timed out after 10s \xE2\x80\x94 this drive appears unresponsive, not just slow.");
}

// A volume that keeps its bytes in memory and records every transfer.
class FakeTransfers final : public VolumeTransfers {
public:
    struct Call {
        char op;
        std::uint64_t offset;
        std::size_t length;
        // Records only whether a callback was passed on, since callbacks cannot be compared.
        bool ticks;
        bool operator==(const Call&) const = default;
    };
    explicit FakeTransfers(std::size_t size) : data(size) {
        // The period 251 does not divide 4096, so data shifted by a whole block does not match by
        // accident.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    }
    Bytes read(std::uint64_t offset, std::size_t n) override {
        calls.push_back({'r', offset, n, false});
        if (offset >= data.size()) return {};
        const std::size_t take = std::min<std::size_t>(n, data.size() - offset);
        return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset), data.begin() + static_cast<std::ptrdiff_t>(offset + take));
    }
    void write(std::uint64_t offset, ByteView bytes, const TickCallback& tick) override {
        calls.push_back({'w', offset, bytes.size(), static_cast<bool>(tick)});
        // Storing such a write would mean growing the buffer to its offset, 8 GiB in the test
        // below.
        if (offset > data.size() + 65536) return;  // far away: only the call is kept
        if (offset + bytes.size() > data.size()) data.resize(offset + bytes.size());
        std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    void flush() override { calls.push_back({'f', 0, 0, false}); }
    std::optional<std::int64_t> length() override { return static_cast<std::int64_t>(data.size()); }
    void close() noexcept override { ++closes; }

    Bytes data;
    std::vector<Call> calls;
    int closes = 0;
};

TEST(RawVolumeAccess, AlignedWritesGoStraightThroughOthersReadModifyWrite) {
    auto owned = std::make_unique<FakeTransfers>(16384);
    // Taken before ownership moves into the volume; valid for as long as the volume lives.
    FakeTransfers& fake = *owned;
    RawVolumeAccess volume("E:", std::move(owned));
    const TickCallback tick = [](double) {};

    // An aligned offset above 32 bits; cut to 32 bits it would become 0, and the logged call would
    // show it.
    volume.pwrite(8589934592, Bytes(4096, 0xAA), tick);
    EXPECT_EQ(fake.calls, (std::vector<FakeTransfers::Call>{{'w', 8589934592, 4096, true}}));

    fake.calls.clear();
    const Bytes before = fake.data;
    volume.pwrite(1000, Bytes(4096, 0xBB), tick);
    // The data ends at 5096, so the window is two blocks. The callback goes to the write only,
    // because the read takes none.
    EXPECT_EQ(fake.calls, (std::vector<FakeTransfers::Call>{{'r', 0, 8192, false}, {'w', 0, 8192, true}}));
    Bytes expected(before.begin(), before.begin() + 16384);
    std::fill(expected.begin() + 1000, expected.begin() + 5096, 0xBB);
    EXPECT_EQ(Bytes(fake.data.begin(), fake.data.begin() + 16384), expected);

    // A window that runs past what the volume returns is padded with zeros.
    fake.calls.clear();
    // Bytes 16380 to 16388 need the window 12288 to 32768 - 12288 = 20480. The volume holds only
    // the first 4096 bytes of it, so the other half starts as zeros and the write extends the data
    // to 20480.
    volume.pwrite(16380, Bytes(8, 0xCC));
    EXPECT_EQ(fake.calls, (std::vector<FakeTransfers::Call>{{'r', 12288, 8192, false}, {'w', 12288, 8192, false}}));
    ASSERT_EQ(fake.data.size(), 20480u);
    EXPECT_EQ(fake.data[16387], 0xCC);
    EXPECT_EQ(fake.data[16388], 0);  // zero padding past the end of the data
}

TEST(RawVolumeAccess, ReadsCutTheirWindowAndCloseOnce) {
    auto owned = std::make_unique<FakeTransfers>(10000);
    FakeTransfers& fake = *owned;
    RawVolumeAccess volume("E:", std::move(owned));
    {
        EXPECT_EQ(volume.pread(1000, 4096), Bytes(fake.data.begin() + 1000, fake.data.begin() + 5096));
        EXPECT_EQ(fake.calls, (std::vector<FakeTransfers::Call>{{'r', 0, 8192, false}}));
        // The window starts at 8192 and yields 1808 bytes; skipping 808 of them leaves 1000.
        EXPECT_EQ(volume.pread(9000, 4096).size(), 1000u);  // fewer where the volume ends
        // The window starts past the end, so the read returns nothing and there is nothing to cut.
        EXPECT_TRUE(volume.pread(20000, 10).empty());
        // The offset is ignored: a raw volume is flushed as a whole.
        volume.fsync_at(0);
        EXPECT_EQ(fake.calls.back().op, 'f');
        EXPECT_EQ(volume.get_length(), 10000);
        volume.close();
        volume.close();
    }
    // Closing does not destroy the transfers object, so the reference can still be read here.
    EXPECT_EQ(fake.closes, 1);  // also the destructor will not close again
}

}  // namespace
}  // namespace ravlen::drive_detail
