// ravlen_launcher: the program's entry point. Checks that the page is there, starts the engine
// on a background thread and shows the window until the user closes it. Without a display it
// runs the engine alone in the foreground, for a browser. Started with
// "--raw-carve-to-file DEVICE OUTPUT" it is the elevated raw scan's helper instead: the engine
// names its own running program in the helper's command line, and in the packaged app that is
// this one.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "platform/program.h"
#include "platform/utf8_path.h"
#include "launcher/window.h"
#include "server/jobs/elevated_scan.h"
#include "server/lifecycle/lifecycle.h"

int main(int argc, char** argv) {
    using namespace ravlen;
    prepare_console();
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // a departed client must never end the engine
#endif
    if (const auto status = run_helper_mode(argc, argv)) return *status;
    const std::filesystem::path index = frontend_index();
    std::error_code ec;
    if (!std::filesystem::exists(index, ec)) {
        log_line("[!] Frontend not found at " + path_to_utf8(index) + " \xE2\x80\x94 packaging problem, not a runtime one.");
        return 1;
    }
    if (!open_display(argc, argv)) {
        // The engine prints the page's link with the access token once it serves.
        log_line("[*] No display available \xE2\x80\x94 running the engine without a window; open the link below in a "
                 "browser.");
        start_server(ENGINE_PORT);
        return 0;
    }
    std::thread([] { start_server(ENGINE_PORT); }).detach();
    run_window(WindowOptions{"Ravlen Recovery & Test Pro", 1400, 900, 1000, 700, ENGINE_PORT,
                             path_to_utf8(frontend_dir() / "icons")});
    // Engine, jobs and watchdogs are not waited for.
    end_process(0);
    return 0;
}
