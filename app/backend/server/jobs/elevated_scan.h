#pragma once
// The elevated raw scan. On macOS only the administrator may read a raw whole-disk node, and the
// engine runs without those rights. When the deep follow-up of a folder scan is refused, the
// scan job asks the user for administrator rights through the system's prompt and runs a second
// copy of this program in helper mode with them. The helper carves the disk and writes every
// record the moment it is found into a file, one JSON object per line; the scan job reads that
// file while it grows and adds the records to the running scan.
//
// The helper's file ("raw_scan_{ms}.ndjson" in the per-user state folder) holds three kinds of
// line, each ended by a line feed:
//   a record   every key of the found file, `data_bytes` as standard Base64 text;
//   {"__done__": true}                    the helper finished its scan (last line);
//   {"__error__": "{error} [raw-carve build=unmount-v1; unmount attempt: {diagnosis}]"}
//                                         the device could not be opened (only line).
// A helper that fails during its scan prints "[raw-carve-helper] fatal: {error}" and writes no
// last line, which the parent reads as "not granted".

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/found_file.h"
#include "platform/process.h"

namespace ravlen {

// The engine's command-line switch of the helper mode: SWITCH DEVICE OUTPUT [OWNER], OWNER being
// the user id that the output file must belong to.
inline constexpr std::string_view RAW_CARVE_SWITCH = "--raw-carve-to-file";

// ---- helper side -----------------------------------------------------------------------------

// The helper mode: unmounts a whole disk (macOS /dev/diskN or /dev/rdiskN, so that the raw
// node may be read), carves `device_path` in deep mode into `output_path`, and remounts the
// disk. Works on every system for an image file or a device node. Returns the process's exit
// status: 0 after the done line, 1 after the error line or a fatal failure.
// The output file must exist: the parent creates it. It is opened without creating, truncating
// or following a link, and refused (a fatal failure, logged) unless it is a regular file with one
// link owned by `owner` (this process's user when not given); see helper_output.h.
int _raw_carve_to_file(const std::string& device_path, const std::string& output_path,
                       std::optional<std::uint32_t> owner = std::nullopt);

// The engine's command line: when the first argument is the switch and at least two more
// follow, runs the helper mode and gives its exit status; nothing otherwise (the caller serves).
// A fourth argument is the owner's user id (decimal; anything else is a fatal failure); further
// arguments are ignored.
std::optional<int> run_helper_mode(int argc, const char* const* argv);

// ---- parent side -----------------------------------------------------------------------------

// The program to name in the helper's command line and the Full Disk Access hint: what
// `ps -p {pid} -o comm=` prints for this process, else the path of this process's executable.
// A relative answer from ps (a program started as ./ravlen_engine) counts as no answer: the
// elevated shell starts in another folder.
std::string engine_program_path();

// How the helper gets administrator rights: macOS's administrator prompt (osascript running
// the helper's shell command), or polkit's pkexec, which asks through the desktop's
// authorisation agent (Linux; the package ships a polkit action for the engine program).
enum class Elevation { AdministratorPrompt, Pkexec };

// Runs the raw scan of `raw_path` in a helper started with administrator rights as `how` says,
// and streams its records into the running scan (SCAN_STATE, scan events). Returns when the
// helper has ended, having sent an "error" event when the helper could not open the device or
// no done line came (prompt cancelled or denied, time-out, helper failed). Runs on the scan
// job's thread; does not look at stop requests.
void run_elevated_helper_scan(const std::string& raw_path, Elevation how);

// macOS: refuses at once, with one "error" event, a target on the disk the system started from
// and a drive mounted through FSKit, whose raw nodes no rights open; otherwise the elevated
// helper scan through the administrator prompt.
void _run_elevated_raw_scan(const std::string& raw_path);

// What the administrator prompt is asked to run.
struct HelperLaunch {
    // The prompt's command: {"osascript", "-e", "do shell script ..."} or
    // {"pkexec", engine, "--raw-carve-to-file", device, output, uid}.
    std::vector<std::string> prompt_args;
    std::string shell_command;  // the helper's command line, quoted for a POSIX shell
    std::string device_path;
    std::string output_path;
};
// Starts the prompt and returns when it has ended, however it ended. The default runs the
// prompt's command with a 12-hour limit; tests put a program of their own in its place.
using PromptRunner = std::function<void(const HelperLaunch&)>;
// An empty runner restores the default.
void set_prompt_runner(PromptRunner runner);

// The helper's time limit: the prompt's wait for the user plus the whole raw scan.
inline constexpr std::chrono::hours ELEVATED_SCAN_TIMEOUT{12};
// Pause of the tail reader at the end of the file while the helper runs.
inline constexpr std::chrono::milliseconds TAIL_POLL_INTERVAL{200};

namespace detail {

// The "error" texts of the parent side.
extern const std::string_view STARTUP_DISK_MESSAGE;
extern const std::string_view FSKIT_MESSAGE;
extern const std::string_view NOT_GRANTED_MESSAGE;
extern const std::string_view RAW_SCAN_FAILED_PREFIX;  // followed by the helper's error text
extern const std::string_view REQUESTING_ADMIN_TEXT;   // status text while the prompt is shown

// A word for a POSIX shell: unchanged when made only of ASCII letters, digits and _@%+=:,./-,
// otherwise (the empty word included) between single quotes, each ' inside written as '"'"'.
std::string shell_quote(std::string_view word);

// Text for an AppleScript string literal: backslashes doubled, then a backslash before every ".
std::string applescript_escape(std::string_view text);

// The helper's command line: program, switch, device, output and, when known, the owner's user
// id, each quoted for the shell.
std::string helper_command(std::string_view program, std::string_view device_path, std::string_view output_path,
                           std::optional<std::uint32_t> owner);

// The osascript arguments that run `command` with administrator rights.
std::vector<std::string> osascript_args(std::string_view command);

// The pkexec arguments that run the engine program `engine` in helper mode.
std::vector<std::string> pkexec_args(std::string_view engine, std::string_view device_path, std::string_view output_path,
                                     std::uint32_t owner);

// The program that pkexec starts: the engine program beside this one (the polkit action names
// it), else this program, which takes the helper switch too.
std::string pkexec_program();

// `text` as a quoted literal: between single quotes, or double quotes when it holds a single
// quote and no double quote; backslash escapes for backslashes, the quote used and control
// characters (\t, \n, \r, else \xNN).
std::string quoted_literal(std::string_view text);

// The unmount diagnosis of an error line: "rc={code} stdout={out} stderr={err}" with both
// outputs trimmed and written as quoted literals.
std::string unmount_diagnosis(const ProcessResult& result);
// Before any attempt, and for paths that name no whole disk.
inline constexpr std::string_view NO_UNMOUNT_DIAGNOSIS = "not attempted (path didn't parse as a whole-disk device)";

// What the helper mode prints when its output file is missing: how it is called.
extern const std::string_view HELPER_USAGE;

// The error line's text.
std::string helper_error_text(std::string_view error, std::string_view diagnosis);

// One record line of the helper's file: the record with a byte-string `data_bytes` as Base64
// text, as JSON, followed by a line feed.
std::string helper_record_line(const FoundFile& record);

// A helper line as the parent reads it.
struct HelperLine {
    enum Kind { Skip, Record, Done, Error } kind = Skip;
    FoundFile record;  // Record: `data_bytes` text decoded to a byte string (empty when not Base64)
    std::string error;  // Error: the line's text
};
// Blank lines, text that is not JSON and JSON that is not an object are skipped.
HelperLine read_helper_line(std::string_view line);

// Reads a file that another process is still writing, line by line. A last line without its
// line feed yet is kept and completed by later reads.
class LineTail {
public:
    // Throws OsError when the file cannot be opened.
    explicit LineTail(const std::string& path);

    // Appends every line completed since the last call to `lines`; false when the file had
    // nothing new.
    bool read(std::vector<std::string>& lines);
    // What is left after the writer has ended: an unfinished last line, or nothing.
    std::optional<std::string> rest();

private:
    std::ifstream in_;
    std::string pending_;
};

}  // namespace detail
}  // namespace ravlen
