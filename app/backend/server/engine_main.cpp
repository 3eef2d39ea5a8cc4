// ravlen_engine: the engine without a window, serving 127.0.0.1:8080 in the foreground.

#include <csignal>

#include "server/lifecycle.h"

int main(int, char**) {
    ravlen::prepare_console();
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // a departed client must never end the engine
#endif
    ravlen::start_server(ravlen::ENGINE_PORT);
    return 0;
}
