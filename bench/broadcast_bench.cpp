// Broadcast throughput of the scan stream: one engine process broadcasts file_found events to N
// connected GET /api/scan-stream clients, which live in a second process (forked before the
// engine starts any thread) and read as fast as they can.
//
//   ravlen_broadcast_bench <clients> <events>
//
// Prints the events delivered per second (events x clients / time until the last client has the
// last event), the rate at which the job side could broadcast, and the engine's memory: resident
// size before the clients connect and its peak during the run (queues of clients that lag behind
// count there).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "server/jobs/job_events.h"
#include "server/jobs/state.h"
#include "server/lifecycle/access_token.h"
#include "server/lifecycle/lifecycle.h"

namespace {

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

bool read_exact(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The client side: connects, then counts "data: " frames until each client has `events`.
int run_clients(int port_pipe, int done_pipe, int clients, long events) {
    std::uint16_t port = 0;
    if (!read_exact(port_pipe, &port, sizeof port)) return 1;
    std::vector<std::thread> readers;
    std::atomic<int> finished{0};
    for (int i = 0; i < clients; ++i) {
        readers.emplace_back([&, port] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(2);
            const std::string req = "GET /api/scan-stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nAuthorization: Bearer " + ravlen::engine_token() + "\r\n\r\n";
            if (::send(fd, req.data(), req.size(), 0) < 0) std::exit(2);
            std::vector<char> buf(1 << 16);
            long seen = 0;
            char tail[6] = {0};  // frames may straddle reads: match "data: " across the boundary
            while (seen < events) {
                const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0) std::exit(3);
                for (ssize_t k = 0; k < n; ++k) {
                    std::memmove(tail, tail + 1, 5);
                    tail[5] = buf[static_cast<std::size_t>(k)];
                    if (std::memcmp(tail, "data: ", 6) == 0) ++seen;
                }
            }
            ::close(fd);
            ++finished;
        });
    }
    for (auto& t : readers) t.join();
    const char ok = 'k';
    return ::write(done_pipe, &ok, 1) == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ravlen_broadcast_bench <clients> <events>\n");
        return 2;
    }
    const int clients = std::atoi(argv[1]);
    const long events = std::atol(argv[2]);
    ravlen::engine_token();  // made before the fork, so the clients send the engine's own
    int port_pipe[2], done_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(done_pipe) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(run_clients(port_pipe[0], done_pipe[1], clients, events));

    ravlen::set_log_sink([](std::string_view) {});
    auto server = ravlen::bind_engine("127.0.0.1", 0);
    if (!server) return 1;
    std::thread serving([&] { server->serve_forever(); });
    const long rss_idle = status_kib("VmRSS:");
    const std::uint16_t port = server->port();
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) return 1;
    for (;;) {
        {
            std::lock_guard lock(ravlen::SCAN_LOCK);
            if (static_cast<int>(ravlen::SSE_CLIENTS.size()) == clients) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // A realistic record: what a FAT scan reports per file, without data_bytes.
    ravlen::FoundFile file;
    file["filename"] = "IMG_20240611_181522.jpg";
    file["path"] = "/DCIM/100CANON/IMG_20240611_181522.jpg";
    file["size"] = 4718592;
    file["is_dir"] = false;
    file["is_deleted"] = true;
    file["health"] = "100% Recoverable";
    file["start_cluster"] = 18211;
    file["byte_offset"] = 74612736;
    file["modified"] = "2024-06-11 18:15:22";
    file["recovery_method"] = "FAT Metadata (LFN Reconstructed)";
    file["source_path"] = "/dev/sdb1";

    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < events; ++i) {
        ravlen::Json event;
        event["type"] = "file_found";
        event["file"] = file;
        event["total"] = i + 1;
        ravlen::broadcast_sse(event);
    }
    const double broadcast_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char done = 0;
    if (!read_exact(done_pipe[0], &done, 1)) return 1;
    const double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int status = 0;
    ::waitpid(child, &status, 0);

    std::printf("clients=%d events=%ld delivered_per_s=%.0f broadcast_per_s=%.0f total_s=%.2f "
                "engine_rss_idle_mib=%.1f engine_rss_peak_mib=%.1f\n",
                clients, events, static_cast<double>(events) * clients / total_s, static_cast<double>(events) / broadcast_s,
                total_s, rss_idle / 1024.0, status_kib("VmHWM:") / 1024.0);
    std::fflush(stdout);
    std::_Exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
}
