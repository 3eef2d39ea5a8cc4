/*
 * Checks over an in-memory stream that the window translates positions, clips at its end, passes
 * read errors on and closes only itself.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "io/raw_stream.h"

namespace ravlen {
namespace {

TEST(OffsetRawStream, ReadsTheWindowAndStopsAtItsEnd) {
    MemoryRawStream disk(to_bytes("headerVOLUMEtrailer"));
    OffsetRawStream view(disk, 6, 6);
    EXPECT_EQ(view.read(4), to_bytes("VOLU"));
    EXPECT_EQ(view.tell(), 4);
    EXPECT_EQ(view.read(100), to_bytes("ME"));  // clipped at the window's end
    EXPECT_TRUE(view.read(1).empty());
    EXPECT_EQ(view.seek(-2, 2), 4);
    EXPECT_EQ(view.read(-1), to_bytes("ME"));
    EXPECT_EQ(view.seek(1), 1);
    EXPECT_EQ(view.seek(2, 1), 3);
    EXPECT_EQ(view.read(2), to_bytes("UM"));
    EXPECT_THROW(view.seek(-1), OsError);
    // The underlying stream's position does not matter to the view.
    disk.seek(0);
    // The refused seek left the view at 5, where reading UM had put it, so this reads underlying
    // byte 6 + 5 = 11.
    EXPECT_EQ(view.read(1), to_bytes("E"));
}

TEST(OffsetRawStream, WithoutALengthRunsToTheUnderlyingEnd) {
    MemoryRawStream disk(to_bytes("0123456789"));
    OffsetRawStream view(disk, 7);
    // Ten underlying bytes less the base of 7 leave 3.
    EXPECT_EQ(view.seek(0, 2), 3);
    view.seek(0);
    EXPECT_EQ(view.read(50), to_bytes("789"));
    OffsetRawStream past(disk, 20, 5);  // a window wholly past the end reads nothing
    EXPECT_TRUE(past.read(5).empty());
}

TEST(OffsetRawStream, ReadErrorsAndCloseBehaveAsTheUnderlyingStream) {
    MemoryRawStream disk(to_bytes("0123456789"));
    disk.fail_reads_from(8);
    OffsetRawStream view(disk, 4, 6);
    EXPECT_EQ(view.read(4), to_bytes("4567"));
    // View position 4 is underlying byte 8, where failures begin; the window of 6 would still
    // allow this read.
    EXPECT_THROW(view.read(1), OsError);
    view.close();
    EXPECT_FALSE(disk.closed());
    EXPECT_THROW(view.read(1), OsError);
}

}  // namespace
}  // namespace ravlen
