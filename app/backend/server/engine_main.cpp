// ravlen_engine: the engine without a window, serving 127.0.0.1:8080 in the foreground, or, with
// "--raw-carve-to-file DEVICE OUTPUT", the elevated raw scan's helper.

#include <csignal>

#include "platform/program.h"
#include "server/jobs/elevated_scan.h"
#include "server/lifecycle/lifecycle.h"

int main(int argc, char** argv) {
    ravlen::prepare_console();
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // a departed client must never end the engine
#endif
    if (const auto status = ravlen::run_helper_mode(argc, argv)) return *status;
    ravlen::start_server(ravlen::ENGINE_PORT);
    return 0;
}
