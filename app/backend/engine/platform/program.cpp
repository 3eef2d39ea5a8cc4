// The parts of this program's facts that every system shares; program_<system>.cpp has the rest.
#include "platform/program.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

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
std::filesystem::path scratch_dir() { return base_dir(); }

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
