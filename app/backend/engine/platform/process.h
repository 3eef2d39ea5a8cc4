#pragma once
// Runs a program as a child process and collects what it prints. Every child process of the
// program starts here: from an argument list (never through a shell, so no argument is ever
// read as shell syntax), with an optional time limit, standard input empty, and standard
// output and standard error captured separately.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ravlen {

struct ProcessOptions {
    // No limit when absent. On expiry the child (and whatever it started in its process group)
    // is killed and the result says timed_out.
    std::optional<std::chrono::milliseconds> timeout;
    // Send the child's error output nowhere instead of capturing it.
    bool discard_stderr = false;
    // Output beyond this many bytes per stream is read and dropped, so a runaway child cannot
    // exhaust memory; `truncated` says it happened.
    std::size_t max_output_bytes = std::size_t{64} << 20;
};

struct ProcessResult {
    // The exit status; minus the signal number when a signal ended the child.
    int exit_code = 0;
    bool timed_out = false;
    bool truncated = false;
    std::string out;
    std::string err;

    // Ran to its end within the time limit and exited with status 0.
    bool ok() const { return !timed_out && exit_code == 0; }
};

// args[0] is the program, looked up on PATH when it holds no "/". Throws NotFoundError when
// there is no such program, PermissionError when it may not be run, OsError for any other
// failure to start it. Once started, the child is always waited for, on every path out.
ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options = {});

// This process's id.
long current_process_id();

}  // namespace ravlen
