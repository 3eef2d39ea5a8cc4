// Time-limited Windows I/O on real handles (run under Wine in the cross build): ordinary files,
// and named pipes for transfers that stay pending until the test lets them end.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/windows_util.h"
#include "drive_tester/drive_tester.h"
#include "drive_storage/drive_storage.h"
#include "drive_storage/win_io.h"

namespace ravlen::drive_detail {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The process id and a counter keep folders of parallel runs and of one run apart. Declare it
// before the handles of files inside it: they are opened without delete sharing, so they must be
// closed before the destructor removes the folder.
class TempFolder {
public:
    TempFolder() {
        path_ = fs::temp_directory_path() / (L"ravlen_winio_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                                             std::to_wstring(counter_++));
        fs::create_directories(path_);
    }
    ~TempFolder() { fs::remove_all(path_); }
    std::string file(const std::string& name) const { return win::narrow((path_ / name).wstring()); }
    std::string utf8() const { return win::narrow(path_.wstring()); }
    bool empty() const { return fs::is_empty(path_); }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// An overlapped pipe: reads on `server` stay pending until something is written to `client`,
// and a flush of `client` waits until the server has read everything.
struct Pipe {
    win::UniqueHandle server;
    win::UniqueHandle client;
};

// The client can connect as soon as the single server instance exists. It is opened without the
// overlapped flag, so writes and flushes on it block. Failed opens are not reported here; callers
// assert both handles first.
Pipe make_pipe() {
    static int counter = 0;
    const std::wstring name =
        L"\\\\.\\pipe\\ravlen-winio-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    Pipe pipe;
    pipe.server.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1,
                                         65536, 65536, 0, nullptr));
    pipe.client.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    return pipe;
}

// Passes no OVERLAPPED, so it is for the blocking client end. The short texts fit into the pipe's
// 65536-byte buffer, and the write returns without a reader.
void write_to(HANDLE handle, const std::string& text) {
    DWORD written = 0;
    ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

TEST(WinIo, WritesAndReadsAtOffsetsUpToTheEndOfTheFile) {
    TempFolder dir;
    win::UniqueHandle file = _win_open_overlapped(dir.file("data.tmp"));
    ASSERT_TRUE(file);
    const Bytes first = to_bytes("first block");
    // 5000 is no multiple of 4096, so the file ends inside an aligned window. The pattern repeats
    // every 253 bytes, so data misplaced by a whole 4096-byte page would show: the values would be
    // off by 48.
    Bytes high(5000);
    for (std::size_t i = 0; i < high.size(); ++i) high[i] = static_cast<std::uint8_t>(i % 253);
    const std::uint64_t high_at = std::uint64_t{5} << 30;  // past 4 GiB: both halves of the offset
    EXPECT_TRUE(_win_io_with_timeout(file.get(), true, 0, first, 0).empty());
    _win_io_with_timeout(file.get(), true, high_at, high, 0);
    _win_flush_with_timeout(file.get());

    EXPECT_EQ(_win_io_with_timeout(file.get(), false, 0, {}, first.size()), first);
    EXPECT_EQ(_win_io_with_timeout(file.get(), false, high_at, {}, 5000), high);
    // Asks for 4096 bytes where 1000 remain, so a short result is expected and not an error.
    EXPECT_EQ(_win_io_with_timeout(file.get(), false, high_at + 4000, {}, 4096), Bytes(high.begin() + 4000, high.end()));
    EXPECT_TRUE(_win_io_with_timeout(file.get(), false, high_at + 5000, {}, 100).empty());  // at the end
    EXPECT_TRUE(_win_io_with_timeout(file.get(), false, high_at + 99999, {}, 100).empty());  // past it

    // Reopening does not truncate; a handle without buffering reads aligned windows.
    file.reset();
    win::UniqueHandle unbuffered = _win_open_overlapped(dir.file("data.tmp"), true);
    // Neither the offset nor the length is aligned: the window starts at 0 and the first 3 bytes
    // are dropped.
    EXPECT_EQ(_win_aligned_pread(unbuffered.get(), 3, 5), Bytes(first.begin() + 3, first.begin() + 8));
    // The range crosses a window boundary and the end of the file: 5000 bytes are read from
    // high_at, 1000 skipped and 4000 returned.
    EXPECT_EQ(_win_aligned_pread(unbuffered.get(), high_at + 1000, 4096), Bytes(high.begin() + 1000, high.begin() + 5000));
}

TEST(WinIo, FailuresCarryTheSystemsText) {
    TempFolder dir;
    try {
        // The folder is missing, not just the file. The system reports that as code 3,
        // ERROR_PATH_NOT_FOUND, which also maps to NotFoundError.
        _win_open_overlapped(dir.file("missing\\data.tmp"));
        ADD_FAILURE() << "opened a file in a missing folder";
    } catch (const NotFoundError& e) {
        // rfind with position 0 tests for a prefix. The system's own wording after the code
        // depends on its language and is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Could not open " + dir.file("missing\\data.tmp") + ": [WinError 3] ", 0), 0u)
            << e.what();
    }
    try {
        // ReadFile refuses the handle at once with code 6, so the error comes from issuing the
        // request and no wait takes place.
        _win_io_with_timeout(INVALID_HANDLE_VALUE, false, 0, {}, 10);
        ADD_FAILURE() << "read from an invalid handle";
    } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("ReadFile failed: [WinError 6] ", 0), 0u) << e.what();
    }
}

TEST(WinIo, APendingTransferTicksAboutEveryHalfSecondUntilItEnds) {
    Pipe pipe = make_pipe();
    ASSERT_TRUE(pipe.server && pipe.client);
    // Writing after 1.7 s leaves room for ticks at about 0, 0.5, 1.0 and 1.5 s. The bounds below
    // accept three or four, to allow for timing drift.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1700));
        write_to(pipe.client.get(), "hello");
    });
    std::vector<double> ticks;
    const Bytes got = _win_io_with_timeout(pipe.server.get(), false, 0, {}, 5, {}, [&](double e) { ticks.push_back(e); });
    // Joined before the assertions: a failing ASSERT leaves the function, and destroying a thread
    // that is still joinable ends the process.
    writer.join();
    EXPECT_EQ(got, to_bytes("hello"));
    ASSERT_GE(ticks.size(), 3u);
    ASSERT_LE(ticks.size(), 4u);
    EXPECT_LT(ticks[0], 0.1);
    // Compares neighbouring ticks rather than absolute times, so a late start does not add up.
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i] - ticks[i - 1], 0.5, 0.15) << i;
}

TEST(WinIo, ATransferThatNeverEndsIsCancelledAtTheLimit) {
    Pipe pipe = make_pipe();
    ASSERT_TRUE(pipe.server && pipe.client);
    // Earlier tests in the same process may have left entries, so only the difference counts.
    const std::size_t orphans_before = orphaned_transfer_count();
    const auto start = Clock::now();
    std::vector<double> ticks;
    try {
        // Nothing has been written to the pipe, so the read stays pending until the limit cancels
        // it.
        _win_io_with_timeout(pipe.server.get(), false, 0, {}, 16, IoLimits{.limit = 1.0},
                             [&](double e) { ticks.push_back(e); });
        ADD_FAILURE() << "a read on an idle pipe returned";
    } catch (const TimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), timeout_message("read", 0, 1.0));
    }
    const double took = seconds_since(start);
    // A little slack below the limit allows for clock granularity; the 4 s above it leave time for
    // the cancel to complete on a slow machine.
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 4.0);
    // At 0 and 0.5 s, and once more when a slice woke a moment before the limit; none after it.
    EXPECT_GE(ticks.size(), 2u);
    EXPECT_LE(ticks.size(), 3u);
    for (const double e : ticks) EXPECT_LT(e, 1.0);
    EXPECT_EQ(orphaned_transfer_count(), orphans_before);  // the cancel ended it; nothing kept
    // The cancelled read took nothing away: data written now is all there for the next read.
    write_to(pipe.client.get(), "later");
    EXPECT_EQ(_win_io_with_timeout(pipe.server.get(), false, 0, {}, 5), to_bytes("later"));
}

TEST(WinIo, AFlushThatDoesNotReturnTimesOut) {
    TempFolder dir;
    win::UniqueHandle file = _win_open_overlapped(dir.file("flush.tmp"));
    _win_io_with_timeout(file.get(), true, 0, to_bytes("x"), 0);
    // An ordinary file first, to show that the worker's signal arrives within the default limit.
    EXPECT_NO_THROW(_win_flush_with_timeout(file.get()));

    // A flush of a pipe returns only once the other end has read everything written to it.
    Pipe pipe = make_pipe();
    ASSERT_TRUE(pipe.server && pipe.client);
    write_to(pipe.client.get(), "unread");
    const auto start = Clock::now();
    try {
        // The six unread bytes hold FlushFileBuffers back, so the wait runs its full second while
        // the worker stays blocked.
        _win_flush_with_timeout(pipe.client.get(), 1.0);
        ADD_FAILURE() << "the flush returned while its data was unread";
    } catch (const TimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), flush_timeout_message(1.0));
    }
    EXPECT_LT(seconds_since(start), 4.0);
    // Reading lets the abandoned worker finish; it touches nothing of ours.
    EXPECT_EQ(_win_io_with_timeout(pipe.server.get(), false, 0, {}, 6), to_bytes("unread"));
    // Gives the detached worker time to return from the flush before the pipe's handles are closed
    // at the end of the scope.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Relies on the machine having no volume Q:. The open error is checked on its own first, then as
// the error result of both raw tests.
TEST(WinIo, RawTestsOnAMissingVolumeEndWithTheOpenError) {
    try {
        open_raw_volume("Q:");
        // The catch order below matters: PermissionError is also an OsError and has to be caught
        // first to count as a failure here.
        ADD_FAILURE() << "opened a volume that does not exist";
    } catch (const PermissionError& e) {
        ADD_FAILURE() << e.what();
    } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Could not open \\\\.\\Q:: [WinError ", 0), 0u) << e.what();
    }
    // With raw access supported, the errors below come from opening the volume and not from the
    // early "unsupported" answer.
    EXPECT_TRUE(raw_volume_supported());
    int records = 0;
    const Json probe = probe_drive_capacity_raw("Q:", 1 << 30, [&](const Json&) { ++records; }, {});
    EXPECT_EQ(probe["status"], "error");
    EXPECT_EQ(probe["method"], "fast_boundary_probe_raw");
    EXPECT_EQ(probe["error"].get<std::string>().rfind("Could not open \\\\.\\Q:: ", 0), 0u);
    // Opening fails before the first probe, and records are emitted only by probes.
    EXPECT_EQ(records, 0);
    const Json quick = quick_test_drive_raw("Q:", 1 << 30, {}, {});
    EXPECT_EQ(quick["status"], "error");
    EXPECT_EQ(quick["method"], "quick_raw");
    EXPECT_EQ(quick["spot_check_samples"], 0);
}

}  // namespace
}  // namespace ravlen::drive_detail
