#pragma once
// What the scan job and the drive-test job share: the flags the page sets through their stop and
// pause routes and those routes' handlers, starting a job's thread, and the stall watchdog that
// runs beside a job.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "server/http/route_table.h"

namespace ravlen {

// Seconds without a sign of progress before a job's stall notice.
inline constexpr double STALL_WARNING_SECONDS = 6.0;

// A job's running state as the page sees and steers it, guarded by the job's lock.
struct JobFlags {
    bool is_running = false;
    bool is_paused = false;
    bool stop_requested = false;
};

// A stop route: asks the job to stop and lifts a pause, so that a paused job sees the request.
Reply request_stop(std::mutex& lock, JobFlags& flags);
// A pause route: pauses the job, or resumes it when paused; answers the new state.
Reply toggle_pause(std::mutex& lock, JobFlags& flags);

// Runs `job` on a detached thread of its own. When no thread can be started, `give_back` runs,
// so that whatever the caller claimed for the job is free again, and the error is thrown on.
void start_job_thread(std::function<void()> job, const std::function<void()>& give_back);

namespace detail {
// How start_job_thread starts a thread; tests put one in its place that fails. An empty
// function restores the real one.
using ThreadStarter = std::function<void(std::function<void()>)>;
void set_thread_starter(ThreadStarter starter);
}  // namespace detail

// A thread beside a running job that calls `check` every `poll` until `check` returns false or
// the watchdog is stopped. Stopping waits for the thread; so does destruction, also while an
// exception unwinds the job, so the thread never outlives the watchdog.
class StallWatchdog {
public:
    StallWatchdog(std::chrono::milliseconds poll, std::function<bool()> check);
    ~StallWatchdog() { stop(); }
    StallWatchdog(const StallWatchdog&) = delete;
    StallWatchdog& operator=(const StallWatchdog&) = delete;

    void stop();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace ravlen
