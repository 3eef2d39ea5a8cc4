#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/process.h"

namespace ravlen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcessResult sh(const std::string& script, ProcessOptions options = {}) {
    return run_process({"sh", "-c", script}, options);
}

TEST(Process, ExitCodesAndSeparateStreams) {
    struct Case {
        const char* script;
        int exit_code;
        const char* out;
        const char* err;
    } cases[] = {
        {"true", 0, "", ""},
        {"printf out; printf err >&2; exit 3", 3, "out", "err"},
        {"echo gone; kill -9 $$", -SIGKILL, "gone\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const ProcessResult r = sh(c.script);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.ok(), c.exit_code == 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Process, ArgumentsAreNeverShellSyntax) {
    const std::string tricky = "a b; echo $HOME `id` 'q' \"d\" *";
    EXPECT_EQ(run_process({"printf", "%s|%s", tricky, ""}).out, tricky + "|");
}

TEST(Process, StandardInputIsEmpty) {
    // cat would wait forever on an inherited terminal or pipe.
    const ProcessResult r = run_process({"cat"}, {.timeout = 5s});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "");
}

TEST(Process, DiscardedErrorOutput) {
    const ProcessResult r = sh("printf out; printf err >&2", {.timeout = {}, .discard_stderr = true});
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far more than a pipe buffer on each stream, the error stream first: a reader that waited
    // for standard output alone would never finish.
    const ProcessResult r = sh("head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero", {.timeout = 60s});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), 5000000u);
    EXPECT_EQ(r.err.size(), 3000000u);
    EXPECT_FALSE(r.truncated);
}

TEST(Process, OutputBeyondTheCapIsDropped) {
    const ProcessResult r = sh("head -c 100000 /dev/zero", {.timeout = {}, .discard_stderr = false, .max_output_bytes = 1000});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_TRUE(r.truncated);
}

TEST(Process, TimeoutKillsTheChildAndWhatItStarted) {
    // The script prints its background child's id and then waits; on the time-out both must go,
    // and the call must not wait for the background child, which holds the output pipe open.
    const auto start = Clock::now();
    const ProcessResult r = sh("sleep 30 & echo $!; wait", {.timeout = 300ms});
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.exit_code, -SIGKILL);
    const pid_t grandchild = std::stoi(r.out);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        // Gone, or a zombie waiting for the reaper of its new parent.
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string pid, name, state;
        gone = !(stat >> pid >> name >> state) || state == "Z";
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

TEST(Process, TimeoutAlsoCoversAChildThatClosedItsOutput) {
    const auto start = Clock::now();
    const ProcessResult r = sh("exec >&- 2>&-; sleep 30", {.timeout = 300ms});
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(Process, ProgramsThatCannotStartAreTypedErrors) {
    // A search of PATH ends in "permission denied" instead when PATH holds a folder we may not
    // search (as for a user whose PATH names root's folders).
    EXPECT_THROW(run_process({"ravlen-no-such-program"}), OsError);
    EXPECT_THROW(run_process({"/nonexistent/ravlen/tool"}), NotFoundError);
    EXPECT_THROW(run_process({}), OsError);
    const auto plain = std::filesystem::temp_directory_path() / ("ravlen_noexec_" + std::to_string(::getpid()));
    std::ofstream(plain) << "#!/bin/sh\necho hi\n";
    std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_THROW(run_process({plain.string()}), PermissionError);
    std::filesystem::remove(plain);
}

TEST(Process, ChildInheritsNoOtherDescriptors) {
    const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(fd, 0);
    const int high = ::dup2(fd, 57);
    ::close(fd);
    ASSERT_EQ(high, 57);
    const ProcessResult r = sh("ls /proc/$$/fd");
    ::close(high);
    EXPECT_EQ(r.out.find("57"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ravlen
