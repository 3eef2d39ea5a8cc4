// The engine as ravlen_engine runs it, on a port of the benchmark's choosing (the engine program
// itself always serves 8080, which a developer's own engine may hold).
//
//   ravlen_bench_engine <port>

#include <csignal>
#include <cstdlib>

#include "server/lifecycle/lifecycle.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::signal(SIGPIPE, SIG_IGN);
    ravlen::start_server(static_cast<std::uint16_t>(std::atoi(argv[1])));
    return 1;  // the port was taken
}
