/*
 * Tests of run_process on Windows, driven through a helper executable whose first argument picks a
 * behaviour: writing to streams, echoing arguments, reading input, flooding output or starting a
 * grandchild. Test bodies call child(), which puts the helper's path in front, and then check the
 * returned ProcessResult. The last test calls run_process directly, since it needs programs that
 * cannot start.
 */
#include <windows.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/process.h"

namespace ravlen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string child_program() {
    return (std::filesystem::path(RAVLEN_BINARY_DIR) / "tests" / "process_test_child.exe").string();
}

ProcessResult child(std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), child_program());
    return run_process(args, options);
}

TEST(ProcessWindows, ExitCodesAndSeparateStreams) {
    const ProcessResult ok = child({"streams", "", "", "0"});
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.out, "");
    const ProcessResult r = child({"streams", "out", "err", "3"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
}

TEST(ProcessWindows, ArgumentsReachTheChildUnchanged) {
    // Blanks, quotes, backslashes before quotes and at the end, an empty argument, and characters
    // a shell would act on.
    const std::vector<std::string> args = {"a b", "say \"hi\"", "C:\\dir\\", "x\\\"y", "", "%PATH% & | > ^", "\xC3\xA9"};
    std::vector<std::string> call = {"args"};
    call.insert(call.end(), args.begin(), args.end());
    std::string joined;
    // The expected text has a bar between arguments, so the empty argument still shows up as two
    // bars in a row.
    for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? "|" : "") + args[i];
    EXPECT_EQ(child(call).out, joined);
}

TEST(ProcessWindows, StandardInputIsEmptyAndErrorOutputCanBeDiscarded) {
    const ProcessResult in = child({"stdin"}, {.timeout = 10s});
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(in.out, "0");
    const ProcessResult r = child({"streams", "out", "err", "0"}, {.timeout = {}, .discard_stderr = true});
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "");
}

TEST(ProcessWindows, LargeOutputOnBothStreamsDoesNotDeadlockAndTheCapDrops) {
    // Both streams carry megabytes, so a parent that drained one to its end before touching the
    // other could leave the child blocked on a full pipe.
    const ProcessResult r = child({"big", "5000000", "3000000"}, {.timeout = 60s});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), 5000000u);
    EXPECT_EQ(r.err.size(), 3000000u);
    EXPECT_FALSE(r.truncated);
    const ProcessResult capped = child({"big", "100000", "0"}, {.timeout = {}, .discard_stderr = false, .max_output_bytes = 1000});
    EXPECT_EQ(capped.out.size(), 1000u);
    EXPECT_TRUE(capped.truncated);
}

TEST(ProcessWindows, TimeoutEndsTheChildAndWhatItStarted) {
    const auto start = Clock::now();
    const ProcessResult r = child({"grandchild"}, {.timeout = 1500ms});
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    // Stops here when no id arrived, because std::stoul throws on empty text.
    ASSERT_FALSE(r.out.empty());
    const DWORD grandchild = static_cast<DWORD>(std::stoul(r.out));
    // SYNCHRONIZE is the access right the wait needs. A process that has ended but can still be
    // opened is already signalled, so the wait returns at once.
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild);
    if (h != nullptr) {
        EXPECT_EQ(::WaitForSingleObject(h, 5000), WAIT_OBJECT_0) << "the grandchild still runs";
        ::CloseHandle(h);
    }
}

TEST(ProcessWindows, ProgramsThatCannotStartAreTypedErrors) {
    EXPECT_THROW(run_process({"C:\\nonexistent\\ravlen\\tool.exe"}), NotFoundError);
    EXPECT_THROW(run_process({"ravlen-no-such-program"}), OsError);
    EXPECT_THROW(run_process({}), OsError);
}

}  // namespace
}  // namespace ravlen
