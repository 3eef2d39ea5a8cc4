// The parent side of the elevated raw scan: refuses the disks that no rights can open (macOS),
// asks for administrator rights through the system's prompt (osascript on macOS, pkexec on
// Linux) to run this program in helper mode, and tails the helper's output file into the
// running scan while the helper writes it. Only the prompts themselves are the systems'; the
// rest is plain code that every system runs in its tests, with a stand-in for the prompt.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base64.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "platform/program.h"
#include "core/text.h"
#include "platform/user_paths.h"
#include "platform/utf8_path.h"
#include "device_scanner/disk_tools.h"
#include "server/jobs/elevated_scan.h"
#include "server/jobs/helper_output.h"
#include "server/jobs/job_events.h"
#include "server/jobs/scan_job.h"
#include "server/jobs/state.h"

namespace ravlen {
namespace detail {

const std::string_view STARTUP_DISK_MESSAGE =
    "\U0001F512 This is your Mac's internal startup disk \u2014 macOS's System Integrity Protection "
    "blocks raw sector access to it while you're running from it, even with administrator access. "
    "This isn't a permission you can grant; it's a hard OS restriction. The metadata/Trash results "
    "already found above are the most this app can recover from your startup disk while booted from "
    "it. Genuine deleted-data recovery from this disk would need booting from external media instead "
    "\u2014 a separate, bigger undertaking.";
const std::string_view FSKIT_MESSAGE =
    "\U0001F512 This drive is mounted through FSKit (macOS's newer, user-space filesystem framework "
    "\u2014 common for exFAT and some other non-native filesystems on current macOS). The kernel "
    "blocks raw sector access to any FSKit-managed volume for every process, including elevated ones "
    "\u2014 confirmed directly in macOS's own security log, not a permission this app or its Full "
    "Disk Access grant can change. The metadata/Trash results already found above are the most this "
    "app can recover from this specific drive right now. A drive mounted the traditional way "
    "(HFS+/APFS, or NTFS without FSKit) doesn't hit this wall \u2014 raw recovery works normally "
    "there.";
const std::string_view NOT_GRANTED_MESSAGE =
    "\U0001F512 Raw sector scan wasn't run \u2014 administrator access wasn't granted (the prompt "
    "was cancelled or denied). The results already found above are still valid; start a new Deep "
    "Scan and approve the prompt to also recover data the filesystem itself has already forgotten.";
const std::string_view RAW_SCAN_FAILED_PREFIX = "\U0001F512 Raw sector scan couldn't start: ";
const std::string_view REQUESTING_ADMIN_TEXT =
    "\U0001F512 Requesting administrator access for raw sector scan (Deep Scan) \u2014 respond to "
    "the prompt to continue...";

}  // namespace detail

namespace {

namespace fs = std::filesystem;

std::mutex& runner_mutex() {
    static std::mutex m;
    return m;
}
PromptRunner& runner_override() {
    static PromptRunner runner;
    return runner;
}

// The system's administrator prompt. Its outcome is not needed: the helper's file tells.
void run_prompt(const HelperLaunch& launch) {
    ProcessOptions options;
    options.timeout = ELEVATED_SCAN_TIMEOUT;
    run_process(launch.prompt_args, options);
}

PromptRunner prompt_runner() {
    std::lock_guard lock(runner_mutex());
    return runner_override() ? runner_override() : PromptRunner(run_prompt);
}

void send_admin_request() {
    Json event = Json::object();
    {
        std::lock_guard lock(SCAN_LOCK);
        event["type"] = "progress";
        event["progress"] = 0;
        event["current_path"] = detail::REQUESTING_ADMIN_TEXT;
        event["found_count"] = SCAN_STATE.found_files.size();
        event["scanned_files_count"] = 0;
        event["sector_map"] = SCAN_STATE.sector_map;
    }
    broadcast_sse(event);
}

// "~/.ravlen_ipc/raw_scan_{ms}.ndjson", created new and empty, readable by the user alone (with
// the folder when it is missing). The helper opens this very file and nothing else.
std::string create_output_file() {
    const fs::path folder = fs::absolute(state_directory());
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw_os_error(error.value(), path_to_utf8(folder));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string file = path_to_utf8(folder / ("raw_scan_" + std::to_string(ms) + ".ndjson"));
    detail::create_helper_output(file);
    return file;
}

// Deletes the helper's file when the scope ends, however it ends; a failure is ignored.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(std::string path) : path_(std::move(path)) {}
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    ~RemovedAtEnd() {
        std::error_code ignored;
        fs::remove(path_from_utf8(path_), ignored);
    }

private:
    std::string path_;
};

}  // namespace

namespace detail {

std::string shell_quote(std::string_view word) {
    const auto safe = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    };
    if (!word.empty() && std::all_of(word.begin(), word.end(), safe)) return std::string(word);
    std::string out = "'";
    for (const char c : word) {
        if (c == '\'') {
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string applescript_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::string helper_command(std::string_view program, std::string_view device_path, std::string_view output_path,
                           std::optional<std::uint32_t> owner) {
    std::string command = shell_quote(program) + " " + shell_quote(RAW_CARVE_SWITCH) + " " + shell_quote(device_path) +
                          " " + shell_quote(output_path);
    if (owner) command += " " + std::to_string(*owner);
    return command;
}

std::vector<std::string> osascript_args(std::string_view command) {
    return {"osascript", "-e", "do shell script \"" + applescript_escape(command) + "\" with administrator privileges"};
}

std::vector<std::string> pkexec_args(std::string_view engine, std::string_view device_path, std::string_view output_path,
                                     std::uint32_t owner) {
    return {"pkexec", std::string(engine), std::string(RAW_CARVE_SWITCH), std::string(device_path),
            std::string(output_path), std::to_string(owner)};
}

std::string pkexec_program() {
    const fs::path engine = executable_dir() / "ravlen_engine";
    std::error_code error;
    return path_to_utf8(fs::exists(engine, error) ? engine : executable_path());
}

HelperLine read_helper_line(std::string_view line) {
    HelperLine out;
    line = trim(line);
    if (line.empty()) return out;
    Json value;
    try {
        value = parse_json_text(line);
    } catch (const std::exception&) {
        return out;
    }
    if (!value.is_object()) return out;
    if (const auto done = value.find("__done__"); done != value.end() && *done == true) {
        out.kind = HelperLine::Done;
    } else if (const auto error = value.find("__error__"); error != value.end()) {
        out.kind = HelperLine::Error;
        out.error = error->is_string() ? error->get<std::string>() : json_text(*error);
    } else {
        out.kind = HelperLine::Record;
        if (const auto data = value.find("data_bytes"); data != value.end() && data->is_string()) {
            *data = byte_string(base64_decode(data->get_ref<const std::string&>()).value_or(Bytes()));
        }
        out.record = std::move(value);
    }
    return out;
}

LineTail::LineTail(const std::string& path) {
    errno = 0;
    in_.open(path_from_utf8(path), std::ios::binary);
    if (!in_) throw_os_error(errno != 0 ? errno : EIO, path);
}

bool LineTail::read(std::vector<std::string>& lines) {
    char buffer[65536];
    bool any = false;
    for (;;) {
        in_.read(buffer, sizeof buffer);
        const auto got = static_cast<std::size_t>(in_.gcount());
        in_.clear();  // the end of the file is only where the writer has got to so far
        if (got == 0) break;
        any = true;
        std::string_view chunk(buffer, got);
        for (auto newline = chunk.find('\n'); newline != std::string_view::npos; newline = chunk.find('\n')) {
            pending_.append(chunk.substr(0, newline));
            lines.push_back(std::move(pending_));
            pending_.clear();
            chunk.remove_prefix(newline + 1);
        }
        pending_.append(chunk);
        if (got < sizeof buffer) break;
    }
    return any;
}

std::optional<std::string> LineTail::rest() {
    if (pending_.empty()) return std::nullopt;
    std::string last = std::move(pending_);
    pending_.clear();
    return last;
}

}  // namespace detail

void set_prompt_runner(PromptRunner runner) {
    std::lock_guard lock(runner_mutex());
    runner_override() = std::move(runner);
}

std::string engine_program_path() {
    const std::string named = ps_program_path(current_process_id());
    if (!named.empty() && path_from_utf8(named).is_absolute()) return named;
    return path_to_utf8(executable_path());
}

void _run_elevated_raw_scan(const std::string& raw_path) {
    const std::string boot_disk = boot_disk_identifier();
    const std::optional<std::string> target_disk = whole_disk_of_device_path(raw_path);
    if (target_disk && !boot_disk.empty() && *target_disk == boot_disk) {
        send_scan_error(std::string(detail::STARTUP_DISK_MESSAGE));
        return;
    }
    if (target_disk && is_fskit_managed(*target_disk)) {
        send_scan_error(std::string(detail::FSKIT_MESSAGE));
        return;
    }
    run_elevated_helper_scan(raw_path, Elevation::AdministratorPrompt);
}

void run_elevated_helper_scan(const std::string& raw_path, Elevation how) {
    HelperLaunch launch;
    launch.device_path = raw_path;
    launch.output_path = create_output_file();
    std::optional<std::string> error;
    bool done = false;

    // The prompt thread sets the flag once, whatever became of the prompt; the job's thread only
    // reads it. The thread is joined when the function ends, so the scan goes on to its end only
    // after the helper has ended (it remounts the disk after its last line).
    std::atomic<bool> finished{false};
    std::optional<std::jthread> prompt;
    {
        const RemovedAtEnd remove_output(launch.output_path);
        detail::LineTail tail(launch.output_path);
        const std::optional<std::uint32_t> owner = detail::current_user_id();
        if (how == Elevation::Pkexec) {
            const std::string program = detail::pkexec_program();
            launch.shell_command = detail::helper_command(program, raw_path, launch.output_path, owner);
            launch.prompt_args = detail::pkexec_args(program, raw_path, launch.output_path, owner.value_or(0));
        } else {
            launch.shell_command = detail::helper_command(engine_program_path(), raw_path, launch.output_path, owner);
            launch.prompt_args = detail::osascript_args(launch.shell_command);
        }
        send_admin_request();

        prompt.emplace([&finished, launch, runner = prompt_runner()] {
            try {
                runner(launch);
            } catch (...) {
                // The prompt could not start: the missing done line says "not granted".
            }
            finished.store(true, std::memory_order_release);
        });

        // Handles one line; true once the helper's last line has come.
        const auto handle = [&](std::string_view text) {
            detail::HelperLine line = detail::read_helper_line(text);
            switch (line.kind) {
                case detail::HelperLine::Done:
                    done = true;
                    return true;
                case detail::HelperLine::Error:
                    error = std::move(line.error);
                    return true;
                case detail::HelperLine::Record:
                    add_found_file(std::move(line.record), {"data_bytes", "data_runs"});
                    return false;
                case detail::HelperLine::Skip:
                    return false;
            }
            return false;
        };

        std::vector<std::string> lines;
        for (bool last_line = false; !last_line;) {
            // The flag is looked at before reading: once the helper has ended, one more read
            // sees everything it wrote.
            const bool helper_ended = finished.load(std::memory_order_acquire);
            lines.clear();
            const bool more = tail.read(lines);
            for (const auto& line : lines) {
                if ((last_line = handle(line))) break;
            }
            if (last_line || more) continue;
            if (helper_ended) {
                if (const auto rest = tail.rest()) handle(*rest);
                break;
            }
            std::this_thread::sleep_for(TAIL_POLL_INTERVAL);
        }
    }

    if (error) {
        send_scan_error(std::string(detail::RAW_SCAN_FAILED_PREFIX) + *error);
    } else if (!done) {
        send_scan_error(std::string(detail::NOT_GRANTED_MESSAGE));
    }
}

}  // namespace ravlen
