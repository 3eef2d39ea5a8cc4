#include "server/jobs/scan_job.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "categorize/categorize.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/log.h"
#include "platform/program.h"
#include "core/text.h"
#include "platform/utf8_path.h"
#include "device_scanner/device_scanner.h"
#include "ignore_list/ignore_list.h"
#include "io/raw_stream.h"
#include "scan_pipeline/scan_pipeline.h"
#include "server/jobs/elevated_scan.h"
#include "server/jobs/job_control.h"
#include "server/jobs/job_events.h"
#include "server/jobs/scan_platform.h"
#include "server/jobs/state.h"

namespace ravlen {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using SectorMap = std::array<int, 100>;

std::mutex timing_mutex;
ScanTiming scan_timing;

ScanTiming timing() {
    std::lock_guard lock(timing_mutex);
    return scan_timing;
}

// Guarded by SCAN_LOCK: a job started by start_scan_job has not finished its final step.
bool job_active = false;

std::mutex lookup_mutex;
detail::RawPathLookup raw_path_lookup;

std::optional<std::string> whole_disk_raw_path(const std::string& folder) {
    detail::RawPathLookup lookup;
    {
        std::lock_guard lock(lookup_mutex);
        lookup = raw_path_lookup;
    }
    return lookup ? lookup(folder) : DeviceScanner::get_whole_disk_raw_path(folder);
}

// Room for the text of a typical "file_found" event (a carved record's is about 400 bytes).
constexpr std::size_t EVENT_TEXT_RESERVE = 512;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A "progress" event; `total_estimate` only for the walk's own events.
void send_progress(const Json& progress, const std::string& current_path, std::int64_t found, std::int64_t scanned,
                   std::optional<std::int64_t> total_estimate, const SectorMap& map) {
    Json event{{"type", "progress"},
               {"progress", progress},
               {"current_path", current_path},
               {"found_count", found},
               {"scanned_files_count", scanned}};
    if (total_estimate) event["total_estimate"] = *total_estimate;
    event["sector_map"] = map;
    broadcast_sse(event);
}

// Appends `record` to found_files under SCAN_LOCK (and sets current_path in the same hold when
// given) and writes its "file_found" event, without the `hidden` keys, onto the end of `event`.
// Returns the list's new length. The event is written straight from the record: a scan sends one
// per file, and copying each record into an event value first would cost more than the rest of
// the job.
std::size_t keep_found_file(FoundFile record, std::initializer_list<std::string_view> hidden,
                            const std::string* current_path, std::string& event) {
    static constexpr std::string_view HEAD = R"({"type": "file_found", "file": )";
    static constexpr std::string_view TOTAL = R"(, "total": )";
    event.append(HEAD);
    append_json_text_without(event, record, hidden);
    std::size_t total = 0;
    {
        std::lock_guard lock(SCAN_LOCK);
        SCAN_STATE.found_files.push_back(std::move(record));
        if (current_path != nullptr) SCAN_STATE.current_path = *current_path;
        total = SCAN_STATE.found_files.size();
    }
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, total).ptr;
    event.append(TOTAL).append(digits, end).push_back('}');
    return total;
}

// The "file_found" events of a raw pass's carved records, gathered as stream frames and handed to
// the stream a chunk at a time (the pipeline calls on_progress right after a chunk's records)
// rather than one by one: a deep scan carves tens of thousands of records, and a hand-over per
// record cost more than the record itself. Records enter found_files at once; only their events
// wait, and only while their chunk is finished. Metadata records, which can come slowly, are
// sent one by one. Whatever is gathered goes out when the batch ends, also when the pass fails.
class FoundFileBatch {
public:
    FoundFileBatch() = default;
    FoundFileBatch(const FoundFileBatch&) = delete;
    FoundFileBatch& operator=(const FoundFileBatch&) = delete;
    ~FoundFileBatch() {
        try {
            flush();
        } catch (...) {
            // Out of memory while unwinding: the records are in found_files, their events are lost.
        }
    }

    void add(FoundFile record, std::initializer_list<std::string_view> hidden) {
        const std::size_t start = frames_.size();
        try {
            frames_.append("data: ");
            keep_found_file(std::move(record), hidden, nullptr, frames_);
            frames_.append("\n\n");
        } catch (...) {
            frames_.resize(start);  // no half-written frame may reach the stream
            throw;
        }
    }

    void flush() {
        if (frames_.empty()) return;
        const std::size_t size = frames_.size();
        broadcast_sse_frames(std::move(frames_));
        frames_ = std::string();
        frames_.reserve(size);  // the next chunk's burst is likely of the same order
    }

private:
    std::string frames_;
};

// A raw source for a scan, opened with the user's own rights; when those are refused and the
// disk manager can ask for access, the page is told that a prompt is coming and the disk manager
// is asked (platform/device_open.h). Errors as open_raw_stream's.
std::unique_ptr<RawStream> open_for_scan(const std::string& path) {
    try {
        return open_raw_stream(path, AskForAccess::No);
    } catch (const PermissionError&) {
        if (!disk_manager_can_ask(path)) throw;
    }
    Json event = Json::object();
    {
        std::lock_guard lock(SCAN_LOCK);
        event = Json{{"type", "progress"},
                     {"progress", SCAN_STATE.progress},
                     {"current_path", "\U0001F512 Asking the system for access to " + path +
                                          " \u2014 answer its password prompt to continue..."},
                     {"found_count", SCAN_STATE.found_files.size()},
                     {"scanned_files_count", 0},
                     {"sector_map", SCAN_STATE.sector_map}};
    }
    broadcast_sse(event);
    return open_raw_stream(path, AskForAccess::Yes);
}

// Explains a scan that seems to stand still: one notice per stall of `current_path`. Called by
// the job's stall watchdog; false once the scan has ended.
std::function<bool()> scan_stall_check(ScanTiming timing) {
    return [timing, last_path = std::optional<std::string>(), changed_at = Clock::now(), notified = false]() mutable {
        bool running = false;
        std::string current_path;
        std::string target_path;
        Json progress;
        std::int64_t found = 0;
        SectorMap map{};
        {
            std::lock_guard lock(SCAN_LOCK);
            running = SCAN_STATE.is_running;
            current_path = SCAN_STATE.current_path;
            target_path = SCAN_STATE.target_path;
            progress = SCAN_STATE.progress;
            found = static_cast<std::int64_t>(SCAN_STATE.found_files.size());
            map = SCAN_STATE.sector_map;
        }
        if (!running) return false;
        if (!last_path || *last_path != current_path) {
            last_path = current_path;
            changed_at = Clock::now();
            notified = false;
            return true;
        }
        const double stalled = seconds_since(changed_at);
        if (stalled > timing.stall_warning_seconds && !notified) {
            notified = true;
            const std::string& where = current_path.empty() ? target_path : current_path;
            send_progress(progress,
                          "\xE2\x8F\xB3 Still working \xE2\x80\x94 no update for " +
                              std::to_string(static_cast<std::int64_t>(stalled)) + "s on: " + where +
                              ". Large network drives, iCloud-backed folders, or bundled packages "
                              "(.photoslibrary, .app, etc.) can pause here for a while; it hasn't crashed.",
                          found, found, std::nullopt, map);
        }
        return true;
    };
}

// Progress of a raw pass (the image branch, or a folder's deep follow-up): the state and the
// sector map at every call, an event at most every progress_interval and always at 100 %.
class RawProgress {
public:
    // `text` makes the status line from (percent, bytes read, records found so far).
    using Text = std::function<std::string(std::int64_t, std::int64_t, std::int64_t)>;
    // `count_list`: report the length of found_files instead of the pipeline's own total.
    // `batch`: the pass's record events, sent before each progress step.
    RawProgress(Text text, bool count_list, double interval, FoundFileBatch& batch)
        : text_(std::move(text)), count_list_(count_list), interval_(interval), batch_(batch) {}

    void operator()(std::int64_t percent, std::int64_t bytes_read, std::int64_t total_found) {
        batch_.flush();
        SectorMap map{};
        std::int64_t found = total_found;
        {
            std::lock_guard lock(SCAN_LOCK);
            SCAN_STATE.progress = percent;
            SCAN_STATE.sector_map[detail::sector_cell(static_cast<double>(percent))] = total_found > 0 ? 1 : 2;
            map = SCAN_STATE.sector_map;
            if (count_list_) found = static_cast<std::int64_t>(SCAN_STATE.found_files.size());
        }
        if (last_event_ && seconds_since(*last_event_) < interval_ && percent < 100) return;
        last_event_ = Clock::now();
        send_progress(percent, text_(percent, bytes_read, found), found, found, std::nullopt, map);
    }

private:
    Text text_;
    bool count_list_;
    double interval_;
    FoundFileBatch& batch_;
    std::optional<Clock::time_point> last_event_;
};

// A percent with one decimal, rounded the way a decimal print rounds.
double one_decimal(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return std::strtod(buf, nullptr);
}

bool permission_refused(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// ---- directory branch ------------------------------------------------------------------------

struct Folder {
    fs::path path;      // full path, as the walk joined it
    fs::path relative;  // below the target ("" for the target itself)
};

class DirectoryScan {
public:
    DirectoryScan(std::string target, std::string mode, ScanTiming timing)
        : target_(std::move(target)), mode_(std::move(mode)), timing_(timing) {}

    void run() {
        const std::optional<std::int64_t> count = scope_count();
        if (!count) return;
        estimate_ = std::max<std::int64_t>(200, 60 * *count);
        SectorMap map{};
        {
            std::lock_guard lock(SCAN_LOCK);
            SCAN_STATE.current_path = "Identifying scope of " + target_ + "...";
            map = SCAN_STATE.sector_map;
        }
        send_progress(0, "Identifying scope of " + target_ + " (~" + detail::thousands(estimate_) + " items estimated)...",
                      0, 0, std::nullopt, map);

        walk();
        walk_complete();
        if (mode_ == "deep" && !_should_stop()) deep_follow_up();
    }

private:
    // The number of entries directly in the target; nothing when the listing is refused (the
    // user has been told and the scan no longer counts as running).
    std::optional<std::int64_t> scope_count() {
        std::error_code ec;
        std::int64_t count = 0;
        fs::directory_iterator it(path_from_utf8(target_), ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) ++count;
        if (ec && permission_refused(ec)) {
            send_scan_error(listing_refused_message());
            std::lock_guard lock(SCAN_LOCK);
            SCAN_STATE.is_running = false;
            return std::nullopt;
        }
        return ec ? 0 : count;
    }

    void walk() {
        const IgnoreRules rules = load_ignore_list();
        std::vector<Folder> pending{{path_from_utf8(target_), fs::path()}};
        while (!pending.empty()) {
            const Folder folder = std::move(pending.back());
            pending.pop_back();
            if (_should_stop()) return;
            _wait_while_paused();

            std::vector<fs::directory_entry> subfolders;
            std::vector<fs::directory_entry> files;
            if (!list_folder(folder.path, subfolders, files)) continue;
            std::erase_if(subfolders, [](const fs::directory_entry& e) {
                return should_skip_dir(path_to_utf8(e.path().filename()));
            });

            if (path_to_utf8(folder.path).find(".Trash") != std::string::npos) {
                for (const auto& sub : subfolders) add_trash_folder(folder, sub);
            }
            for (const auto& file : files) {
                if (_should_stop()) break;
                _wait_while_paused();
                examine_file(folder, file, rules);
            }
            // Depth first, in listed order: the first subfolder's whole tree comes next.
            for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
                std::error_code ec;
                if (it->is_symlink(ec)) continue;  // links to folders are listed, never entered
                pending.push_back({it->path(), folder.relative / it->path().filename()});
            }
        }
    }

    // The folder's entries in the order the system lists them: folders (links to folders
    // included) and everything else. False when the folder cannot be listed.
    static bool list_folder(const fs::path& path, std::vector<fs::directory_entry>& subfolders,
                            std::vector<fs::directory_entry>& files) {
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            (it->is_directory(type_ec) ? subfolders : files).push_back(*it);
        }
        return !ec || !subfolders.empty() || !files.empty();
    }

    std::string display_path(const fs::path& relative) const {
        std::string text = "/";  // appended: GCC 12 warns (-Wrestrict, wrongly) about "/" + std::string at -O3
        text += path_to_utf8(relative);
        return text;
    }

    void add_trash_folder(const Folder& folder, const fs::directory_entry& sub) {
        add_found_file(FoundFile{{"filename", path_to_utf8(sub.path().filename())},
                                 {"path", display_path(folder.relative / sub.path().filename())},
                                 {"real_path", path_to_utf8(sub.path())},
                                 {"size", 0},
                                 {"is_dir", true},
                                 {"is_deleted", true},
                                 {"health", "100% Recoverable"},
                                 {"category", "Folder"},
                                 {"recovery_method", "Directory Metadata + Trash Scan"}},
                       {});
    }

    void examine_file(const Folder& folder, const fs::directory_entry& file, const IgnoreRules& rules) {
        const std::string name = path_to_utf8(file.path().filename());
        const std::string full_path = path_to_utf8(file.path());
        if (is_ignored(full_path, name, rules)) return;
        ++examined_;
        estimate_ = detail::_refine_estimate(estimate_, examined_);

        std::error_code ec;
        const std::uintmax_t raw_size = fs::file_size(file.path(), ec);  // links followed
        const std::int64_t size = ec ? 0 : static_cast<std::int64_t>(raw_size);
        const bool deleted = full_path.find(".Trash") != std::string::npos ||
                             full_path.find(".tmp") != std::string::npos || name.rfind("~$", 0) == 0 ||
                             name.rfind("._", 0) == 0;
        FoundFile record{{"filename", name},
                         {"path", display_path(folder.relative / file.path().filename())},
                         {"real_path", full_path},
                         {"size", size},
                         {"is_dir", false},
                         {"is_deleted", deleted},
                         {"health", deleted ? "100% Recoverable" : "Intact File"},
                         {"category", categorize_file(name)},
                         {"recovery_method", "Directory Metadata + Trash Scan"}};
        add_found_file(std::move(record), {}, &full_path);

        double percent = one_decimal(std::min(99.0, static_cast<double>(examined_) / static_cast<double>(estimate_) * 100.0));
        percent = std::max(percent, high_water_);
        high_water_ = percent;
        SectorMap map{};
        std::int64_t found = 0;
        {
            std::lock_guard lock(SCAN_LOCK);
            SCAN_STATE.progress = percent;
            SCAN_STATE.sector_map[detail::sector_cell(percent)] = 1;
            map = SCAN_STATE.sector_map;
            found = static_cast<std::int64_t>(SCAN_STATE.found_files.size());
        }
        if (last_step_ && seconds_since(*last_step_) < timing_.progress_interval) return;
        last_step_ = Clock::now();
        send_progress(percent, full_path, found, examined_, estimate_, map);
    }

    void walk_complete() {
        SectorMap map{};
        std::int64_t found = 0;
        {
            std::lock_guard lock(SCAN_LOCK);
            SCAN_STATE.progress = 100;
            SCAN_STATE.sector_map.fill(1);
            map = SCAN_STATE.sector_map;
            found = static_cast<std::int64_t>(SCAN_STATE.found_files.size());
        }
        send_progress(100, "Scan complete \xE2\x80\x94 " + detail::thousands(examined_) + " items examined.", found,
                      examined_, examined_, map);
    }

    // A raw pass over the disk behind the folder, for data its filesystem no longer lists.
    void deep_follow_up() {
        const std::optional<std::string> raw_path = whole_disk_raw_path(target_);
        if (!raw_path) return;
        try {
            const auto stream = open_for_scan(*raw_path);
            FoundFileBatch batch;
            const auto on_metadata = [&](FoundFile record) {
                record["source_path"] = *raw_path;
                add_found_file(std::move(record), {"data_bytes", "data_runs"});
            };
            const auto on_carved = [&](FoundFile record) {
                record["source_path"] = *raw_path;
                batch.add(std::move(record), {"data_bytes", "data_runs"});
            };
            RawProgress progress(
                [](std::int64_t percent, std::int64_t bytes_read, std::int64_t found) {
                    char gigabytes[64];
                    std::snprintf(gigabytes, sizeof gigabytes, "%.2f", static_cast<double>(bytes_read) / 1e9);
                    return "\xF0\x9F\x94\xAC Deep sector scan \xE2\x80\x94 " + std::string(gigabytes) + " GB scanned (" +
                           std::to_string(percent) + "%), " + std::to_string(found) + " file(s) found so far";
                },
                true, timing_.progress_interval, batch);
            scan_raw_device(*raw_path, *stream, "deep",
                            {on_metadata, on_carved, std::ref(progress), _should_stop, _wait_while_paused});
            batch.flush();
            stream->close();
        } catch (const AccessRefusedError&) {
            const std::string message = detail::access_not_granted_message(*raw_path);
            log_line("[!] " + message);
            send_scan_error(message);
        } catch (const PermissionError&) {
            raw_pass_refused(*raw_path);
        }
    }

    const std::string target_;
    const std::string mode_;
    const ScanTiming timing_;
    std::int64_t estimate_ = 200;
    std::int64_t examined_ = 0;
    double high_water_ = 0.0;
    std::optional<Clock::time_point> last_step_;
};

// ---- image and device branch -----------------------------------------------------------------

void image_scan(const std::string& target, const std::string& mode, const ScanTiming& timing) {
    std::unique_ptr<RawStream> stream;
    try {
        stream = open_for_scan(target);
    } catch (const PermissionError& refusal) {
        const bool not_granted = dynamic_cast<const AccessRefusedError*>(&refusal) != nullptr;
        if (!not_granted && device_refused(target)) return;
        const std::string message = not_granted ? detail::access_not_granted_message(target)
                                                : detail::raw_device_refused_message(target);
        log_line("[!] " + message);
        send_scan_error(message);
        std::lock_guard lock(SCAN_LOCK);
        SCAN_STATE.is_running = false;
        return;
    }
    FoundFileBatch batch;
    RawProgress progress(
        [](std::int64_t percent, std::int64_t bytes_read, std::int64_t) {
            return "Scanning Sector Offset 0x" + hex_upper(static_cast<std::uint64_t>(bytes_read)) + " (" +
                   std::to_string(percent) + "%)";
        },
        false, timing.progress_interval, batch);
    scan_raw_device(target, *stream, mode,
                    {[](FoundFile record) { add_found_file(std::move(record), {"data_bytes", "data_runs"}); },
                     [&batch](FoundFile record) { batch.add(std::move(record), {"data_bytes"}); }, std::ref(progress),
                     _should_stop, _wait_while_paused});
    batch.flush();
    if (mode == "quick") {
        std::lock_guard lock(SCAN_LOCK);
        SCAN_STATE.progress = 100;
    }
    stream->close();
}

}  // namespace

// ---- shared by the branches ------------------------------------------------------------------

namespace detail {

std::string raw_device_refused_message(const std::string& target_path) {
    const std::string engine = path_to_utf8(executable_dir() / "ravlen_engine");
    return "\xF0\x9F\x94\x92 Access Denied: reading the raw device '" + target_path +
           "' directly (not through a mounted volume) needs administrator privileges \xE2\x80\x94 this is the one "
           "case Ravlen Recovery doesn't run elevated by default, since regular drive scans don't need it.\n\nTo scan "
           "this raw device: quit Ravlen Recovery Pro, then run its engine manually with elevated privileges from "
           "Terminal:\n\xF0\x9F\x91\x89  sudo \"" + engine + "\"";
}

std::string raw_pass_refused_message(const std::string& raw_path) {
    return "\xF0\x9F\x94\x92 The deep scan may not read " + raw_path +
           ", the device behind this folder (permission denied), so it listed the folder's files but could not "
           "search the device for deleted ones.\n\nTo search it too: quit Ravlen Recovery Pro, then start its engine "
           "with root privileges from Terminal:\n\xF0\x9F\x91\x89  sudo \"" +
           engine_program_path() + "\"";
}

std::string plain_listing_refused_message() {
    return "\xF0\x9F\x94\x92 The OS is blocking access to this drive (permission denied). Try running Ravlen "
           "Recovery Pro with elevated/root privileges.";
}

std::string access_not_granted_message(const std::string& path) {
    return "\U0001F512 Access to " + path +
           " wasn't granted, so its sectors were not searched. Anything listed above is still valid.\n\nTo search "
           "them, start the scan again and allow access when the system asks for your password.";
}

}  // namespace detail

std::size_t add_found_file(FoundFile record, std::initializer_list<std::string_view> hidden,
                           const std::string* current_path) {
    std::string event;
    event.reserve(EVENT_TEXT_RESERVE);  // spares the text its step-by-step growth
    const std::size_t total = keep_found_file(std::move(record), hidden, current_path, event);
    broadcast_sse_text(std::move(event));
    return total;
}

void send_scan_error(const std::string& message) { broadcast_sse(Json{{"type", "error"}, {"message", message}}); }

bool _should_stop() {
    std::lock_guard lock(SCAN_LOCK);
    return SCAN_STATE.stop_requested;
}

void _wait_while_paused() {
    const auto poll = timing().pause_poll;
    for (;;) {
        {
            std::lock_guard lock(SCAN_LOCK);
            if (!SCAN_STATE.is_paused || SCAN_STATE.stop_requested) return;
        }
        std::this_thread::sleep_for(poll);
    }
}

void set_scan_timing(const ScanTiming& t) {
    std::lock_guard lock(timing_mutex);
    scan_timing = t;
}

void run_scan_process(const std::string& target_path, const std::string& target_name, const std::string& mode) {
    // The last scan's records are taken out under SCAN_LOCK and freed after it: freeing tens of
    // thousands of records takes milliseconds that every route would otherwise wait.
    std::vector<FoundFile> previous;
    {
        std::lock_guard lock(SCAN_LOCK);
        previous.swap(SCAN_STATE.found_files);
        SCAN_STATE.is_running = true;
        SCAN_STATE.is_paused = false;
        SCAN_STATE.stop_requested = false;
        SCAN_STATE.progress = 0;
        SCAN_STATE.current_path = target_path;
        SCAN_STATE.target_path = target_path;
        SCAN_STATE.target_name = target_name;
        SCAN_STATE.sector_map.fill(0);
    }
    previous.clear();
    previous.shrink_to_fit();
    const ScanTiming t = timing();
    StallWatchdog watchdog(t.watchdog_poll, scan_stall_check(t));
    try {
        std::error_code ec;
        if (fs::is_directory(path_from_utf8(target_path), ec)) {
            DirectoryScan(target_path, mode, t).run();
        } else {
            image_scan(target_path, mode, t);
        }
    } catch (const std::exception& e) {
        log_line(std::string("Error during scan: ") + e.what());
        send_scan_error(std::string("Scan Error: ") + e.what());
    } catch (...) {
        log_line("Error during scan: unknown error");
        send_scan_error("Scan Error: unknown error");
    }
    watchdog.stop();
    std::size_t total = 0;
    {
        std::lock_guard lock(SCAN_LOCK);
        SCAN_STATE.is_running = false;
        SCAN_STATE.progress = 100;
        total = SCAN_STATE.found_files.size();
    }
    broadcast_sse(Json{{"type", "scan_complete"}, {"total_found", total}});
}

bool start_scan_job(const std::string& target_path, const std::string& target_name, const std::string& mode,
                    std::shared_ptr<const void> hold) {
    {
        std::lock_guard lock(SCAN_LOCK);
        if (job_active) return false;
        job_active = true;
    }
    const auto give_back = [] {
        std::lock_guard lock(SCAN_LOCK);
        job_active = false;
    };
    start_job_thread(
        [target_path, target_name, mode, give_back, hold = std::move(hold)]() mutable {
            try {
                run_scan_process(target_path, target_name, mode);
            } catch (...) {
                // run_scan_process reports every failure itself; nothing may end the process here.
            }
            hold.reset();
            give_back();
        },
        give_back);
    return true;
}

bool scan_job_active() {
    std::lock_guard lock(SCAN_LOCK);
    return job_active;
}

bool replace_results_unless_active(std::vector<FoundFile> records) {
    std::lock_guard lock(SCAN_LOCK);
    if (job_active) return false;
    SCAN_STATE.found_files = std::move(records);
    SCAN_STATE.progress = 100;
    SCAN_STATE.is_running = false;
    return true;
}

namespace detail {

int sector_cell(double percent) {
    if (!(percent > 0)) return 0;
    return static_cast<int>(std::min(99.0, std::floor(percent)));
}

std::int64_t _refine_estimate(std::int64_t estimate, std::int64_t examined) {
    if (static_cast<double>(examined) >= 0.85 * static_cast<double>(estimate)) {
        return static_cast<std::int64_t>(static_cast<double>(examined) / 0.85) + 200;
    }
    return estimate;
}

std::string thousands(std::int64_t value) {
    const std::string digits = std::to_string(value);
    const std::size_t sign = value < 0 ? 1 : 0;
    std::string out = digits.substr(0, sign);
    for (std::size_t i = sign; i < digits.size(); ++i) {
        if (i > sign && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

void set_raw_path_lookup(RawPathLookup lookup) {
    std::lock_guard lock(lookup_mutex);
    raw_path_lookup = std::move(lookup);
}

}  // namespace detail
}  // namespace ravlen
