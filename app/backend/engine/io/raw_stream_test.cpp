/*
 * Runs one set of seek and read expectations against both the file stream and the in-memory
 * stream, then tests open errors, the failure switch and piecewise reading separately. The
 * parameterised fixture builds either stream from the same bytes and removes its temporary file
 * after the test.
 */
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "io/raw_stream.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;

// Both stream kinds must behave alike: the plain file and the in-memory test double.
class RawStreamContract : public ::testing::TestWithParam<bool> {
protected:
    // False gives the in-memory stream, true a real file. The ofstream is a temporary destroyed at
    // the end of its statement, so the bytes are flushed before the file is opened for reading.
    std::unique_ptr<RawStream> make(const Bytes& data) {
        if (!GetParam()) return std::make_unique<MemoryRawStream>(data);
        path_ = fs::temp_directory_path() / ("ravlen_rawstream_" + std::to_string(::getpid()));
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        return open_file_raw_stream(path_.string());
    }
    void TearDown() override {
        // path_ stays empty for the in-memory case, which leaves no file to remove.
        if (!path_.empty()) fs::remove(path_);
    }
    fs::path path_;
};

TEST_P(RawStreamContract, SeekTellReadAndShortReads) {
    auto s = make(to_bytes("0123456789"));
    EXPECT_EQ(s->seek(4), 4);
    EXPECT_EQ(s->read(3), to_bytes("456"));
    EXPECT_EQ(s->tell(), 7);
    EXPECT_EQ(s->seek(-2, 1), 5);
    EXPECT_EQ(s->seek(-3, 2), 7);
    EXPECT_EQ(s->read(100), to_bytes("789"));   // short read near the end
    EXPECT_TRUE(s->read(5).empty());            // nothing at the end
    EXPECT_EQ(s->seek(50), 50);
    EXPECT_TRUE(s->read(5).empty());            // nothing past the end
    s->seek(8);
    EXPECT_EQ(s->read(-1), to_bytes("89"));
    EXPECT_THROW(s->seek(-1), OsError);
    s->close();
    s->close();  // idempotent
}

INSTANTIATE_TEST_SUITE_P(Kinds, RawStreamContract, ::testing::Values(false, true));

TEST(RawStream, OpenErrorsAreTyped) {
    EXPECT_THROW(open_file_raw_stream("/nonexistent/ravlen/image.img"), NotFoundError);
    EXPECT_THROW(open_file_raw_stream(fs::temp_directory_path().string()), OsError);
    // Root bypasses file permission checks, so the refusal can only be expected for other users.
    if (::geteuid() != 0) {
        EXPECT_THROW(open_file_raw_stream("/etc/shadow"), PermissionError);
    }
}

TEST(RawStream, MemoryStreamFailSwitch) {
    MemoryRawStream s(Bytes(100, 0xAB));
    s.fail_reads_from(60);
    s.seek(50);
    EXPECT_EQ(s.read(20).size(), 10u);
    EXPECT_THROW(s.read(1), OsError);
}

TEST(RawStream, ReadUpToAndSize) {
    Bytes data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    MemoryRawStream s(data);
    s.seek(10);
    EXPECT_EQ(read_up_to(s, 300, 64), Bytes(data.begin() + 10, data.begin() + 310));  // several pieces
    s.seek(900);
    // From 900 the pieces are 64 and 36 bytes; the short second one ends the loop, so the huge n
    // never sizes a buffer.
    EXPECT_EQ(read_up_to(s, std::int64_t{1} << 60, 64), Bytes(data.begin() + 900, data.end()));  // n far past the end
    EXPECT_EQ(stream_size(s), 1000);
    s.fail_reads_from(500);
    s.seek(400);
    // Pieces of 64 and 36 bytes reach the failure offset at 500 and stop there; the next call
    // starts on it and throws.
    EXPECT_EQ(read_up_to(s, 300, 64).size(), 100u);  // the failing region reads short first
    EXPECT_THROW(read_up_to(s, 300, 64), OsError);
}

}  // namespace
}  // namespace ravlen
