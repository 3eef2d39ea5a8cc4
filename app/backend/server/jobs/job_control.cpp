/*
 * Changes a job's flags under the lock its caller passes in, starts job threads and runs a
 * periodic check beside a job. The handlers only record a request; the job must read the flags
 * itself.
 */
#include "server/jobs/job_control.h"

#include <utility>

namespace ravlen {
namespace {

std::mutex starter_mutex;
detail::ThreadStarter thread_starter;  // guarded by starter_mutex

}  // namespace

Reply request_stop(std::mutex& lock, JobFlags& flags) {
    {
        std::lock_guard guard(lock);
        flags.stop_requested = true;
        flags.is_paused = false;
    }
    return json_reply(Json{{"status", "success"}, {"message", "Stop requested"}});
}

Reply toggle_pause(std::mutex& lock, JobFlags& flags) {
    bool paused = false;
    {
        std::lock_guard guard(lock);
        paused = flags.is_paused = !flags.is_paused;
    }
    return json_reply(Json{{"status", "success"}, {"is_paused", paused}});
}

void start_job_thread(std::function<void()> job, const std::function<void()>& give_back) {
    detail::ThreadStarter starter;
    {
        std::lock_guard lock(starter_mutex);
        // Copied so that the lock is not held while the starter runs.
        starter = thread_starter;
    }
    try {
        if (starter) {
            starter(std::move(job));
        } else {
            std::thread(std::move(job)).detach();
        }
    } catch (...) {
        give_back();
        throw;
    }
}

namespace detail {
void set_thread_starter(ThreadStarter starter) {
    std::lock_guard lock(starter_mutex);
    thread_starter = std::move(starter);
}
}  // namespace detail

StallWatchdog::StallWatchdog(std::chrono::milliseconds poll, std::function<bool()> check)
    : thread_([this, poll, check = std::move(check)] {
          for (;;) {
              {
                  std::unique_lock lock(mutex_);
                  // The flag is tested before waiting, so a stop that comes earlier is not missed.
                  // A timeout goes on to the check.
                  if (wake_.wait_for(lock, poll, [this] { return stopped_; })) return;
              }
              // Runs without mutex_, so stop() can set the flag meanwhile; its join then waits for
              // the check to return.
              if (!check()) return;
          }
      }) {}

void StallWatchdog::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
    // After a first stop the thread is no longer joinable, so the destructor's call does nothing
    // more.
    if (thread_.joinable()) thread_.join();
}

}  // namespace ravlen
