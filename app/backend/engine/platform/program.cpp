// The parts of this program's facts that every system shares; program_<system>.cpp has the rest.
#include "platform/program.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include "platform/user_paths.h"

namespace ravlen {
namespace {

std::mutex& paths_mutex() {
    static std::mutex m;
    return m;
}
std::filesystem::path& app_dir_override() {
    static std::filesystem::path p;
    return p;
}

std::mutex& exit_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(int)>& exit_function() {
    static std::function<void(int)> fn;
    return fn;
}

}  // namespace

std::filesystem::path executable_dir() {
    const std::filesystem::path program = executable_path();
    return program.empty() ? std::filesystem::current_path() : program.parent_path();
}

std::filesystem::path app_dir() {
    std::lock_guard lock(paths_mutex());
    if (!app_dir_override().empty()) return app_dir_override();
    return executable_dir() / "app";
}
std::filesystem::path frontend_dir() { return app_dir() / "frontend"; }
std::filesystem::path frontend_index() { return frontend_dir() / "index.html"; }
std::filesystem::path base_dir() { return app_dir(); }
namespace {

// Whether this process may create files in `folder`: tried with a file of a new name, removed again.
bool can_write_into(const std::filesystem::path& folder) {
    const std::filesystem::path probe = folder / (".write_probe_" + std::to_string(std::random_device()()));
    bool written = false;
    {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        written = static_cast<bool>(out);
    }
    std::error_code ignored;
    if (written) std::filesystem::remove(probe, ignored);
    return written;
}

}  // namespace

std::filesystem::path scratch_dir() {
    const std::filesystem::path base = base_dir();
    if (can_write_into(base)) return base;
    // An installed program's folder belongs to the system: the user's own state folder instead.
    const std::filesystem::path own = state_directory();
    std::error_code ignored;
    std::filesystem::create_directories(own, ignored);
    return own;
}

void set_app_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(paths_mutex());
    app_dir_override() = dir;
}

void end_process(int status) {
    std::function<void(int)> fn;
    {
        std::lock_guard lock(exit_mutex());
        fn = exit_function();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (fn) {
        fn(status);
        return;
    }
    std::_Exit(status);
}

void set_exit_function(std::function<void(int)> fn) {
    std::lock_guard lock(exit_mutex());
    exit_function() = std::move(fn);
}

}  // namespace ravlen
