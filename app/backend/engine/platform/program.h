#pragma once
// This program itself: where its executable and its files are, whether it runs with
// administrator rights, its console, and ending it. The system-specific parts are in
// program_<system>.cpp.

#include <filesystem>
#include <functional>

namespace ravlen {

// ---- paths -----------------------------------------------------------------------------------
// The running program's executable (platform file); empty when the system does not say.
std::filesystem::path executable_path();
// The directory that holds it (the working directory when the executable is unknown).
std::filesystem::path executable_dir();
// Resource base: the program's own directory. APP_DIR is its "app" (a build links it to the
// source tree's app/), holding the page ("frontend") and the sample image.
std::filesystem::path app_dir();
std::filesystem::path frontend_dir();    // APP_DIR/frontend
std::filesystem::path frontend_index();  // APP_DIR/frontend/index.html
std::filesystem::path base_dir();        // the engine's base directory, APP_DIR
// Where the sample image lives: APP_DIR, or the user's state folder (created when missing) when
// this process may not write into APP_DIR (an installed program's folder belongs to the system).
std::filesystem::path scratch_dir();
// Points APP_DIR elsewhere (tests).
void set_app_dir(const std::filesystem::path& dir);

// ---- platform --------------------------------------------------------------------------------
// Whether this process runs with administrator rights (Windows); false elsewhere.
bool is_running_elevated();
// Makes the console take UTF-8 log lines where it would not by itself (Windows code pages).
void prepare_console();

// ---- process end -----------------------------------------------------------------------------
// Ends the process at once with `status`, without tearing down other threads. Tests replace
// the exit function so that the paths that end the process can be observed.
void end_process(int status);
void set_exit_function(std::function<void(int)> exit_function);

}  // namespace ravlen
