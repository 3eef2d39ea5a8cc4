/*
 * Runs one drive test at a time on a background thread and reports on it through DRIVE_TEST_STATE
 * and the event stream. start_drive_test_job claims the state and starts the thread;
 * run_drive_test_process then calls the chosen tester while a watchdog polls for silence. Progress
 * records refresh last_progress_at, which the watchdog reads, and go out as events. The stop and
 * pause callbacks read flags that others set in the same state. At the end the result is stored
 * before "complete" is sent.
 */
#include "server/jobs/drivetest_job.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/drive_part.h"
#include "block_probe/block_probe.h"
#include "server/jobs/job_control.h"
#include "server/jobs/job_events.h"
#include "server/jobs/state.h"

namespace ravlen {
namespace detail {

namespace {

std::mutex config_lock;  // guards the two test hooks below
DriveTester tester_override;
StallWatchdogTiming watchdog_timing;

}  // namespace

void set_drive_tester(DriveTester tester) {
    std::lock_guard lock(config_lock);
    tester_override = std::move(tester);
}

void set_stall_watchdog_timing(const StallWatchdogTiming& timing) {
    std::lock_guard lock(config_lock);
    watchdog_timing = timing;
}

std::int64_t byte_count(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
    }
    if (value.is_number_float()) {
        // Truncation drops the fraction toward zero: 12.9 gives 12 and -3.7 gives -3.
        const double v = std::trunc(value.get<double>());
        // NaN, infinities and values beyond 64 bits are not byte counts.
        if (!(std::fabs(v) < 9.2e18)) return 0;
        return static_cast<std::int64_t>(v);
    }
    if (!value.is_string()) return 0;
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    bool negative = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) negative = text[begin++] == '-';
    // Nothing left after trimming and the sign, as for "", "  " or "-", counts as 0.
    if (begin == end) return 0;
    std::int64_t result = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
        // Checked before the multiplication, because signed overflow is undefined. The bound is
        // 922337203685477579: from there result * 10 + 9 is 9223372036854775799, which still fits
        // in 64 bits.
        if (result > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return 0;
        result = result * 10 + (text[i] - '0');
    }
    return negative ? -result : result;
}

std::string windows_drive_letter(const std::string& path) {
    std::string drive = windows_drive_part(path);
    // "E:" has two characters; a part of another length is cleared, so the caller gets either two
    // characters or nothing.
    if (drive.size() != 2) drive.clear();
    return drive;
}

}  // namespace detail

namespace {

using detail::DriveTestCall;

// Copies the override under the lock and calls it outside, since a test can run for a long time.
// An override receives the call whatever its method; without one, a method other than the two raw
// ones runs the full test.
Json run_tester(const DriveTestCall& call) {
    detail::DriveTester tester;
    {
        std::lock_guard lock(detail::config_lock);
        tester = detail::tester_override;
    }
    if (tester) return tester(call);
    if (call.method == "probe_raw") {
        return probe_block_device(call.target, call.claimed_bytes, call.on_progress, call.should_stop, call.should_pause);
    }
    if (call.method == "quick_raw") {
        return quick_test_drive_raw(call.target, call.claimed_bytes, call.on_progress, call.should_stop,
                                    call.should_pause);
    }
    return test_drive_capacity(call.target, call.claimed_bytes, call.on_progress, call.should_stop,
                               call.max_test_bytes, call.should_pause, call.verify_filler);
}

std::string first_notice(std::int64_t seconds, const std::string& target_dir) {
    return "\xE2\x8F\xB3 Still working \xE2\x80\x94 no update for " + std::to_string(seconds) + "s testing " +
           target_dir +
           ". A slow, flaky, or sleeping external drive can pause here for a while on a single write/verify; it "
           "hasn't crashed. If this goes on for several minutes, the drive itself may be the problem \xE2\x80\x94 "
           "try Stop Test and reconnecting it.";
}

// Warns the page when the drive has gone silent, again every `repeat` seconds while it stays so.
// Called by the job's stall watchdog; false once the test has ended.
std::function<bool()> drivetest_stall_check(const detail::StallWatchdogTiming& timing, const std::string& method) {
    const double threshold =
        method == "quick_raw" || method == "probe_raw" ? timing.quick_raw_threshold : timing.threshold;
    // The captures are the check's memory from one poll to the next, which is why the lambda is
    // mutable.
    return [timing, threshold, last_seen = now_seconds(), next_renotify_at = 0.0, is_first_notice = true]() mutable {
        bool running = false;
        bool paused = false;
        double last_progress_at = 0;
        std::string target_dir;
        {
            // A snapshot, so that the lock is free again before anything is broadcast.
            std::lock_guard lock(DRIVE_TEST_LOCK);
            running = DRIVE_TEST_STATE.is_running;
            paused = DRIVE_TEST_STATE.is_paused;
            last_progress_at = DRIVE_TEST_STATE.last_progress_at;
            target_dir = DRIVE_TEST_STATE.target_dir;
        }
        if (!running) return false;
        if (paused) {
            // A paused test is silent on purpose; the silence counts from the resume.
            last_seen = last_progress_at;
            next_renotify_at = 0;  // 0: the next warning may go out at once
            return true;
        }
        // Progress since the last poll ends the silence: the next warning may go out at once and
        // carries the full message again.
        if (last_progress_at != last_seen) {
            last_seen = last_progress_at;
            next_renotify_at = 0;
            is_first_notice = true;
            return true;
        }
        const double now = now_seconds();
        // A stamp of 0 stands for no progress time at all and yields no warning.
        const double stalled_for = last_progress_at == 0 ? 0 : now - last_progress_at;
        // With the raw threshold of 3 s, polls 2 s apart and a repeat of 10 s, silence from t=100
        // passes the poll at 102, warns at 104 and warns again at 114, then without a message.
        if (stalled_for > threshold && now >= next_renotify_at) {
            next_renotify_at = now + timing.repeat;
            const auto seconds = static_cast<std::int64_t>(stalled_for);
            broadcast_drivetest_sse(Json{{"type", "stall_warning"},
                                         {"first", is_first_notice},
                                         {"stalled_for", seconds},
                                         {"target_dir", target_dir},
                                         {"message", is_first_notice ? Json(first_notice(seconds, target_dir)) : Json()}});
            is_first_notice = false;
        }
        return true;
    };
}

}  // namespace

void run_drive_test_process(const std::string& target_dir, std::int64_t claimed_bytes,
                            std::optional<std::int64_t> max_test_bytes, const std::string& method,
                            bool verify_filler) {
    {
        // Set before the watchdog starts; otherwise it could count the silence from the previous
        // test's last progress.
        std::lock_guard lock(DRIVE_TEST_LOCK);
        DRIVE_TEST_STATE.last_progress_at = now_seconds();
    }
    detail::StallWatchdogTiming timing;
    {
        std::lock_guard lock(detail::config_lock);
        timing = detail::watchdog_timing;
    }
    StallWatchdog watchdog(timing.poll, drivetest_stall_check(timing, method));

    DriveTestCall call;
    call.method = method;
    call.target = target_dir;
    call.claimed_bytes = claimed_bytes;
    call.max_test_bytes = max_test_bytes;
    call.verify_filler = verify_filler;
    // Runs on the tester's side for each record. The stamp is renewed before the event goes out,
    // so the watchdog sees the progress even if the broadcast takes time.
    call.on_progress = [method](const Json& record) {
        {
            std::lock_guard lock(DRIVE_TEST_LOCK);
            DRIVE_TEST_STATE.last_progress_at = now_seconds();
        }
        Json event = {{"type", "progress"}, {"method", method}};
        // The record's keys follow type and method; a key of the same name in the record replaces
        // the value set above.
        for (const auto& [key, value] : record.items()) event[key] = value;
        broadcast_drivetest_sse(event);
    };
    // Both flag callbacks take DRIVE_TEST_LOCK, so a tester must not hold it when it calls them.
    call.should_stop = [] {
        std::lock_guard lock(DRIVE_TEST_LOCK);
        return DRIVE_TEST_STATE.stop_requested;
    };
    call.should_pause = [] {
        std::lock_guard lock(DRIVE_TEST_LOCK);
        return DRIVE_TEST_STATE.is_paused;
    };

    Json result;
    // The record for a tester that threw: nothing counts as tested or verified, and the real
    // capacity stays null because it is unknown.
    auto job_error = [&](const std::string& text) {
        return Json{{"status", "error"},        {"method", method},    {"error", text},
                    {"claimed_bytes", claimed_bytes}, {"tested_bytes", 0}, {"verified_bytes", 0},
                    {"real_capacity_estimate", nullptr}};
    };
    try {
        result = run_tester(call);
    } catch (const std::exception& e) {
        result = job_error(e.what());
    } catch (...) {
        result = job_error("unknown error");
    }
    watchdog.stop();
    {
        // The flag and the result change under one lock, so a status request cannot see an idle
        // test without its result. "complete" follows afterwards, so whoever reacts to it finds
        // the result stored.
        std::lock_guard lock(DRIVE_TEST_LOCK);
        DRIVE_TEST_STATE.is_running = false;
        DRIVE_TEST_STATE.result = result;
    }
    broadcast_drivetest_sse(Json{{"type", "complete"}, {"result", result}});
}

bool start_drive_test_job(const std::string& target_dir, const std::string& target, std::int64_t claimed_bytes,
                          std::optional<std::int64_t> max_test_bytes, const std::string& method, bool verify_filler,
                          std::shared_ptr<const void> hold) {
    {
        // Testing and setting is_running under one lock keeps two simultaneous requests from both
        // starting a job.
        std::lock_guard lock(DRIVE_TEST_LOCK);
        if (DRIVE_TEST_STATE.is_running) return false;
        DRIVE_TEST_STATE.is_running = true;
        DRIVE_TEST_STATE.is_paused = false;
        // A stop request or pause left over from before would otherwise end or hold up the new
        // test at its first look.
        DRIVE_TEST_STATE.stop_requested = false;
        DRIVE_TEST_STATE.target_dir = target_dir;
        DRIVE_TEST_STATE.claimed_bytes = claimed_bytes;
        DRIVE_TEST_STATE.result = nullptr;
    }
    // Undoes the claim on the state, both when the thread cannot be started and when the job fails
    // outside the tester.
    const auto give_back = [] {
        std::lock_guard lock(DRIVE_TEST_LOCK);
        DRIVE_TEST_STATE.is_running = false;
    };
    start_job_thread(
        [target, claimed_bytes, max_test_bytes, method, verify_filler, give_back, hold = std::move(hold)]() mutable {
            try {
                run_drive_test_process(target, claimed_bytes, max_test_bytes, method, verify_filler);
            } catch (...) {
                // run_drive_test_process reports the tester's failures itself; whatever else goes
                // wrong must neither end the process nor keep the state claimed.
                give_back();
            }
            // Released only after the run has returned or failed, so the disk stays claimed as
            // long as the test may write to it.
            hold.reset();
        },
        give_back);
    return true;
}

}  // namespace ravlen
