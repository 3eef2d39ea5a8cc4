/*
 * Checks how a raw volume stream serves byte reads at any offset from a device that accepts only
 * whole 4096-byte blocks. The stream tests get a stream over an in-memory device from open_fake,
 * drive the stream, and then compare the returned bytes, the position and the device's own log of
 * reads. The stream owns the device, while the test keeps a plain pointer to it for reading the
 * log and for switching on failures between calls.
 */
#include "io/raw_volume.h"

#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "io/aligned_window.h"

namespace ravlen::detail {
namespace {

// A volume in memory that records every system call made on it. Like a real volume, it refuses
// transfers that are not 4096-aligned.
class FakeVolume final : public VolumeHandle {
public:
    struct Call {
        std::uint64_t offset;
        std::size_t length;
        bool operator==(const Call&) const = default;
    };

    explicit FakeVolume(std::size_t size) : data_(size) {
        // Multiplying by 7 alone repeats every 256 bytes, so all blocks would look alike; adding
        // the block number makes neighbours differ. Byte 0 is 0 and byte 4096 is 28673 mod 256 =
        // 1, so data taken from the wrong block shows up.
        for (std::size_t i = 0; i < size; ++i) data_[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    }

    bool set_position(std::uint64_t offset) override {
        if (fail_positioning) return false;
        // Reads leave this pointer where it is, so a read lands correctly only if the stream
        // positions first.
        pointer_ = offset;
        return true;
    }
    std::optional<std::size_t> read(std::uint8_t* buffer, std::size_t length) override {
        // Logged before the checks below, so refused and failed reads appear too, and an empty log
        // proves that the device was not asked at all.
        reads.push_back({pointer_, length});
        if (pointer_ % 4096 != 0 || length % 4096 != 0) return std::nullopt;
        if (fail_reads_from && pointer_ + length > *fail_reads_from) return std::nullopt;
        // The end is a successful read of 0 bytes, distinct from the nullopt of a failure.
        // Returning here also keeps the subtraction below from wrapping.
        if (pointer_ >= data_.size()) return 0;
        const std::size_t n = std::min(length, data_.size() - static_cast<std::size_t>(pointer_));
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pointer_), n, buffer);
        return n;
    }
    void close() noexcept override { ++closes; }

    Bytes slice(std::size_t from, std::size_t count) const {
        return Bytes(data_.begin() + static_cast<std::ptrdiff_t>(from),
                     data_.begin() + static_cast<std::ptrdiff_t>(from + count));
    }

    std::vector<Call> reads;
    std::optional<std::uint64_t> fail_reads_from;
    bool fail_positioning = false;
    int closes = 0;

private:
    Bytes data_;
    std::uint64_t pointer_ = 0;
};

struct Opened {
    FakeVolume* volume;
    Win32RawVolume stream;
};

std::unique_ptr<Opened> open_fake(std::size_t size, std::optional<std::int64_t> length) {
    auto volume = std::make_unique<FakeVolume>(size);
    // Taken before the move, which leaves the unique_ptr empty.
    FakeVolume* raw = volume.get();
    return std::unique_ptr<Opened>(new Opened{raw, Win32RawVolume(std::move(volume), length)});
}

TEST(AlignedWindow, CoversTheRangeWithWholeBlocks) {
    // The start rounds down and the end rounds up: 4000+200 ends at 4200, giving 0 to 8192. The
    // 8589934592 case needs offsets wider than 32 bits, and an empty range gives an empty window.
    struct Case {
        std::uint64_t offset, length, start, window;
    } cases[] = {
        {5000, 100, 4096, 4096}, {4096, 4096, 4096, 4096}, {4000, 200, 0, 8192},
        {0, 512, 0, 4096},       {4090, 100, 0, 8192},     {8589934592, 4096, 8589934592, 4096},
        {1000, 4096, 0, 8192},   {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        EXPECT_EQ(aligned_window(c.offset, c.length), (AlignedWindow{c.start, c.window}));
    }
}

TEST(Win32RawVolume, EveryReadIsOneAlignedWindowCutToTheAskedBytes) {
    auto o = open_fake(1 << 20, 1 << 20);
    FakeVolume& v = *o->volume;
    Win32RawVolume& s = o->stream;

    EXPECT_EQ(s.read(512), v.slice(0, 512));
    EXPECT_EQ(s.tell(), 512);
    EXPECT_EQ(s.seek(4090), 4090);
    EXPECT_EQ(s.read(100), v.slice(4090, 100));
    EXPECT_EQ(s.tell(), 4190);
    EXPECT_EQ(s.seek(-190, 1), 4000);
    EXPECT_EQ(s.seek(65536, 7), 65536);  // any whence but 1 and 2 is absolute
    EXPECT_EQ(s.read(1 << 16), v.slice(65536, 1 << 16));
    // Bytes 4090 to 4189 straddle the block edge at 4096, hence two blocks from 0; the read at
    // 65536 is already aligned and is not widened.
    EXPECT_EQ(v.reads, (std::vector<FakeVolume::Call>{{0, 4096}, {0, 8192}, {65536, 65536}}));
    EXPECT_TRUE(s.read(0).empty());
    EXPECT_EQ(v.reads.size(), 3u);  // an empty read makes no call
}

TEST(Win32RawVolume, EndSeeksAndUnboundedReadsAreRefused) {
    auto o = open_fake(8192, 8192);
    Win32RawVolume& s = o->stream;
    try {
        s.seek(0, 2);
        ADD_FAILURE() << "seek from the end was accepted";
    } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()), SEEK_END_REFUSED);
    }
    try {
        s.read(-1);
        ADD_FAILURE() << "an unbounded read was accepted";
    } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()), UNBOUNDED_READ_REFUSED);
    }
    // No size is reported even though the stream was opened with a length of 8192.
    EXPECT_EQ(stream_size(s), std::nullopt);
    EXPECT_TRUE(o->volume->reads.empty());
}

TEST(Win32RawVolume, FailedReadsGiveZerosInsideAKnownLengthAndTheEndOtherwise) {
    // The device fails every read that touches 16384 and beyond.
    struct Case {
        const char* name;
        std::optional<std::int64_t> length;
        std::int64_t position, n;
        std::size_t zeros;  // expected zero bytes; 0 means an empty read that leaves the position
    } cases[] = {
        {"inside a known length", 40000, 20000, 1000, 1000},
        {"cut at the known end", 40000, 39500, 4096, 500},
        {"at the known end", 40000, 40000, 100, 0},
        {"length unknown", std::nullopt, 20000, 1000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The device is larger than the 40000-byte length, so these empty or zero results come
        // from failed reads or the known length, not from the device's end.
        auto o = open_fake(65536, c.length);
        o->volume->fail_reads_from = 16384;
        o->stream.seek(c.position);
        const Bytes got = o->stream.read(c.n);
        EXPECT_EQ(got, Bytes(c.zeros, 0));
        // Zeros count as bytes read: 39500 moves on by 500 to 40000.
        EXPECT_EQ(o->stream.tell(), c.position + static_cast<std::int64_t>(c.zeros));
    }
}

TEST(Win32RawVolume, ShortReadsAtTheEndAndFailedPositioning) {
    auto o = open_fake(10000, std::nullopt);
    Win32RawVolume& s = o->stream;
    s.seek(9000);
    // The window starts at 8192 and the device returns 1808 bytes; dropping the 808 before 9000
    // leaves 1000.
    EXPECT_EQ(s.read(4096), o->volume->slice(9000, 1000));
    EXPECT_EQ(s.tell(), 10000);
    EXPECT_TRUE(s.read(10).empty());
    EXPECT_EQ(s.tell(), 10000);

    o->volume->fail_positioning = true;
    s.seek(0);
    EXPECT_TRUE(s.read(10).empty());
    EXPECT_EQ(s.tell(), 0);
}

TEST(Win32RawVolume, AKnownLengthBoundsTheWindowOfAHugeRead) {
    auto o = open_fake(8192, 8192);
    o->stream.seek(4096);
    // The known length cuts the 2^50 bytes asked for to the 4096 that remain, before the window is
    // formed.
    EXPECT_EQ(o->stream.read(std::int64_t{1} << 50), o->volume->slice(4096, 4096));
    EXPECT_EQ(o->volume->reads, (std::vector<FakeVolume::Call>{{4096, 4096}}));
}

TEST(Win32RawVolume, CloseOnceThenNothingIsRead) {
    auto o = open_fake(8192, 8192);
    EXPECT_FALSE(o->stream.closed());
    o->stream.close();
    o->stream.close();
    EXPECT_TRUE(o->stream.closed());
    // Read through the plain pointer after closing, so the stream must keep the device object
    // alive until it is itself destroyed.
    EXPECT_EQ(o->volume->closes, 1);
    EXPECT_TRUE(o->stream.read(10).empty());
    EXPECT_TRUE(o->volume->reads.empty());
}

}  // namespace
}  // namespace ravlen::detail
