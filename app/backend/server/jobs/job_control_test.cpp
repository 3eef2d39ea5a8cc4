#include "server/jobs/job_control.h"

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "server/jobs/drivetest_job.h"
#include "server/jobs/scan_job.h"
#include "server/jobs/state.h"
#include "support/test_system.h"

namespace ravlen {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(StallWatchdog, ChecksUntilTheCheckSaysTheJobHasEnded) {
    std::atomic<int> calls{0};
    StallWatchdog watchdog(1ms, [&] { return ++calls < 3; });
    EXPECT_TRUE(eventually([&] { return calls == 3; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, 3);
}

// A job that fails while its watchdog runs unwinds through the watchdog, which waits for its
// thread (a thread still joinable when destroyed would end the process).
TEST(StallWatchdog, AnExceptionInTheJobStopsItsWatchdog) {
    std::atomic<int> calls{0};
    EXPECT_THROW(
        {
            StallWatchdog watchdog(1ms, [&] {
                ++calls;
                return true;
            });
            ASSERT_TRUE(eventually([&] { return calls > 0; }));
            throw std::runtime_error("the job failed");
        },
        std::runtime_error);
    const int after = calls;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, after);
}

// When a job's thread cannot start, the start fails and the job's state is free again: the
// next start is not refused as "already running".
TEST(JobStart, AThreadThatCannotStartGivesTheJobBack) {
    testing::TempDir folder;
    detail::set_drive_tester([](const detail::DriveTestCall&) { return Json{{"status", "ok"}}; });
    struct Job {
        const char* name;
        std::function<bool()> start;
        std::function<bool()> busy;
    };
    const Job jobs[] = {
        {"scan", [&] { return start_scan_job(folder.path().string(), "Test", "quick"); }, scan_job_active},
        {"drive test",
         [&] {
             const std::string dir = folder.path().string();
             return start_drive_test_job(dir, dir, 1 << 20, std::nullopt, "full", false);
         },
         [] {
             std::lock_guard lock(DRIVE_TEST_LOCK);
             return DRIVE_TEST_STATE.is_running;
         }},
    };
    for (const Job& job : jobs) {
        detail::set_thread_starter([](std::function<void()>) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        EXPECT_THROW(job.start(), std::system_error) << job.name;
        EXPECT_FALSE(job.busy()) << job.name;
        detail::set_thread_starter({});
        EXPECT_TRUE(job.start()) << job.name;
        EXPECT_TRUE(eventually([&] { return !job.busy(); }, 30)) << job.name;
    }
    detail::set_drive_tester({});
}

}  // namespace
}  // namespace ravlen
