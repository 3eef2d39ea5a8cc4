// The scan job and the results route, measured through the engine's HTTP API.
//
//   ravlen_scan_job_bench deep-scan <image> [rounds]
//       A deep scan of <image> through the API (POST /api/start-scan until the page's event
//       stream, read by a process of its own as the page's would be, has carried "scan_complete")
//       against the raw scan pipeline alone on the same image, in turn, `rounds` times each
//       (default 3). Prints the medians of wall time and of the engine's CPU time (the reader's
//       excluded) and the job's overhead over the pipeline. Every timed run starts as a first scan
//       does: no records held (the last job's are freed before the timer starts, and that time
//       is printed too) and the allocator's free memory handed back to the system, so a run that
//       keeps its records pays for the fresh pages they take (page faults, also printed).
//   ravlen_scan_job_bench results [records]
//       GET /api/results over a state of `records` found files (default 100000) shaped like a
//       mixed scan: the answer's time and size, and the engine's memory before and after.
//
// The engine runs in this process, so its memory is this process's (VmRSS, VmHWM).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "core/log.h"
#include "io/raw_stream.h"
#include "scan_pipeline/scan_pipeline.h"
#include "server/jobs/job_events.h"
#include "server/jobs/scan_job.h"
#include "server/jobs/state.h"
#include "server/lifecycle/lifecycle.h"
#include "server/testing/server_test_util.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using ravlen::Json;
using ravlen::testing::Connection;
using ravlen::testing::request_text;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
    return -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

class Engine {
public:
    Engine() {
        ravlen::set_log_sink([](std::string_view) {});
        server_ = ravlen::bind_engine("127.0.0.1", 0);
        if (!server_) throw std::runtime_error("cannot bind the engine");
        serving_ = std::thread([s = server_.get()] { s->serve_forever(); });
    }
    ~Engine() {
        server_->close();
        serving_.join();
    }
    std::uint16_t port() const { return server_->port(); }

private:
    std::unique_ptr<ravlen::http::Server> server_;
    std::thread serving_;
};

struct Run {
    double wall = 0;
    double cpu = 0;
    std::size_t records = 0;
    std::size_t events = 0;
    long faults = 0;  // minor page faults of the engine's process
};

// Frees the last job's records and hands the allocator's free memory back to the system; returns
// the seconds it took.
double start_cold() {
    const auto start = Clock::now();
    std::vector<ravlen::FoundFile> previous;
    {
        std::lock_guard lock(ravlen::SCAN_LOCK);
        previous.swap(ravlen::SCAN_STATE.found_files);
    }
    previous.clear();
    previous.shrink_to_fit();
    malloc_trim(0);
    return seconds_since(start);
}

// The pipeline with counting callbacks; with `keep`, the records are also kept in a list, as the
// scan state keeps them (each with its preview bytes).
Run pipeline_alone(const std::string& image, bool keep) {
    Run run;
    std::vector<ravlen::FoundFile> kept;
    start_cold();
    const long faults = minor_faults();
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    const auto stream = ravlen::open_file_raw_stream(image);
    const auto count = [&](ravlen::FoundFile record) {
        ++run.records;
        if (keep) kept.push_back(std::move(record));
    };
    ravlen::scan_raw_device(image, *stream, "deep", {count, count, nullptr, nullptr, nullptr});
    run.wall = seconds_since(start);
    run.cpu = cpu_seconds() - cpu;
    run.faults = minor_faults() - faults;
    return run;
}

// The page's side of the event stream, in a process of its own (as the page is): reads every
// event until "scan_complete" and prints how many it read and the total found. Frames are cut
// from the received bytes where they lie, as the page's event source does, so that the reader
// costs little beside the engine it shares the machine with.
int read_stream(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    const std::string request = request_text("GET", "/api/scan-stream", port);
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return 1;
    std::string received;
    std::vector<char> piece(1 << 16);
    bool in_body = false;  // the answer's head comes first
    std::size_t events = 0;
    for (;;) {
        std::size_t pos = 0;
        for (;;) {
            const std::string_view end_marker = in_body ? "\n\n" : "\r\n\r\n";
            const std::size_t end = received.find(end_marker, pos);
            if (end == std::string::npos) break;
            const std::string_view frame(received.data() + pos, end - pos);
            pos = end + end_marker.size();
            if (!in_body) {
                in_body = true;
                continue;
            }
            if (frame.rfind("data: ", 0) != 0) continue;
            ++events;
            if (frame.find("\"type\": \"scan_complete\"") != std::string_view::npos) {
                const Json done = ravlen::parse_json_text(frame.substr(6));
                std::printf("%zu %lld\n", events, static_cast<long long>(done["total_found"].get<std::int64_t>()));
                ::close(fd);
                return 0;
            }
        }
        received.erase(0, pos);  // once a read: only an unfinished frame is left
        const ssize_t n = ::recv(fd, piece.data(), piece.size(), 0);
        if (n <= 0) {
            ::close(fd);
            return 1;
        }
        received.append(piece.data(), static_cast<std::size_t>(n));
    }
}

std::size_t stream_clients() {
    std::lock_guard lock(ravlen::SCAN_LOCK);
    return ravlen::SSE_CLIENTS.size();
}

// `freeing`: the seconds it took to free the last job's records before the timer started.
Run through_api(const Engine& engine, const std::string& self, const std::string& image, double& freeing) {
    Run run;
    // The reader's output comes back through a pipe.
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string port = std::to_string(engine.port());
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>("read-stream"),
                            const_cast<char*>(port.c_str()), nullptr};
    const std::size_t clients_before = stream_clients();
    pid_t reader = 0;
    const int spawned = posix_spawn(&reader, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) throw std::runtime_error("cannot start the stream reader");
    while (stream_clients() == clients_before) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    freeing = start_cold();
    const long faults = minor_faults();
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    Connection start_request(engine.port());
    start_request.send(request_text("POST", "/api/start-scan", engine.port(), {},
                                    ravlen::json_text(Json{{"target_path", image}, {"mode", "deep"}})));
    if (!start_request.answer(10.0)) throw std::runtime_error("start-scan was not answered");
    int status = 0;
    waitpid(reader, &status, 0);
    run.wall = seconds_since(start);
    while (ravlen::scan_job_active()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run.cpu = cpu_seconds() - cpu;
    run.faults = minor_faults() - faults;
    char text[64] = {};
    const ssize_t n = read(out[0], text, sizeof text - 1);
    close(out[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n <= 0) throw std::runtime_error("the stream reader failed");
    unsigned long long events = 0, records = 0;
    std::sscanf(text, "%llu %llu", &events, &records);
    run.events = events;
    run.records = records;
    return run;
}

int deep_scan(const std::string& self, const std::string& image, int rounds) {
    Engine engine;
    std::vector<double> job_wall, job_cpu, alone_wall, alone_cpu, kept_wall, kept_cpu, freeing;
    std::size_t records = 0, events = 0, alone_records = 0;
    for (int i = 0; i < rounds; ++i) {
        const Run alone = pipeline_alone(image, false);
        const Run kept = pipeline_alone(image, true);
        double freed = 0;
        const Run job = through_api(engine, self, image, freed);
        freeing.push_back(freed);
        alone_wall.push_back(alone.wall);
        alone_cpu.push_back(alone.cpu);
        kept_wall.push_back(kept.wall);
        kept_cpu.push_back(kept.cpu);
        job_wall.push_back(job.wall);
        job_cpu.push_back(job.cpu);
        records = job.records;
        events = job.events;
        alone_records = alone.records;
        std::printf("round %d: pipeline %.2f s (cpu %.2f s), keeping its records %.2f s (cpu %.2f s, %ld page faults), "
                    "job through the API %.2f s (cpu %.2f s, %ld page faults)\n",
                    i + 1, alone.wall, alone.cpu, kept.wall, kept.cpu, kept.faults, job.wall, job.cpu, job.faults);
    }
    const double aw = median(alone_wall), jw = median(job_wall), ac = median(alone_cpu), jc = median(job_cpu);
    const double kw = median(kept_wall), kc = median(kept_cpu);
    std::printf("records: %zu through the API (%zu events read), %zu from the pipeline alone\n", records, events,
                alone_records);
    std::printf("median wall: pipeline %.2f s, keeping records %.2f s, job %.2f s; job over pipeline %+.1f %%, over "
                "pipeline keeping records %+.1f %%\n",
                aw, kw, jw, (jw / aw - 1) * 100, (jw / kw - 1) * 100);
    std::printf("median cpu:  pipeline %.2f s, keeping records %.2f s, job %.2f s; job over pipeline %+.1f %%, over "
                "pipeline keeping records %+.1f %%\n",
                ac, kc, jc, (jc / ac - 1) * 100, (jc / kc - 1) * 100);
    std::printf("freeing the last job's records before each job (not timed): median %.3f s\n", median(freeing));
    std::printf("engine memory: VmHWM %.0f MiB\n", status_mib("VmHWM"));
    return 0;
}

// A record of each kind a scan produces, with the preview bytes its source keeps.
ravlen::FoundFile sample_record(std::size_t i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
        case 0:
            return {{"filename", "document with a long name " + n + ".txt"},
                    {"path", "/folder number " + std::to_string(i % 300) + "/document with a long name " + n + ".txt"},
                    {"real_path", "/media/usb/folder number " + std::to_string(i % 300) + "/document " + n + ".txt"},
                    {"size", 1000 + i % 9000},
                    {"is_dir", false},
                    {"is_deleted", false},
                    {"health", "Intact File"},
                    {"category", "Documents"},
                    {"recovery_method", "Directory Metadata + Trash Scan"}};
        case 1:
        case 2: {
            const std::size_t size = 200 + (i * 7919) % 12000;
            return {{"filename", "IMG_" + n + ".JPG"},
                    {"path", "/DCIM/100MEDIA/IMG_" + n + ".JPG"},
                    {"size", size},
                    {"is_dir", false},
                    {"is_deleted", i % 3 == 0},
                    {"health", "100% Recoverable"},
                    {"start_cluster", 100 + i},
                    {"byte_offset", 1048576 + i * 4096},
                    {"modified", "2024-05-06 07:08:10"},
                    {"data_bytes", ravlen::byte_string(ravlen::Bytes(std::min<std::size_t>(size, 4096), 0xAB))},
                    {"recovery_method", "FAT Metadata (LFN Reconstructed)"},
                    {"source_path", "/dev/sdb"}};
        }
        default:
            return {{"filename", "Carved_Images_" + n + ".jpg"},
                    {"path", "/Carved/Images/Carved_Images_" + n + ".jpg"},
                    {"size", 250000},
                    {"is_dir", false},
                    {"is_deleted", true},
                    {"health", "Likely Recoverable"},
                    {"confidence", 80},
                    {"byte_offset", i * 65536},
                    {"source_path", "/dev/sdb"},
                    {"data_bytes", ravlen::byte_string(ravlen::Bytes(4096, 0xCD))},
                    {"category", "Images"},
                    {"recovery_method", "Sector Carver (JPEG)"}};
    }
}

int results(std::size_t count) {
    Engine engine;
    const double rss_empty = status_mib("VmRSS");
    {
        std::vector<ravlen::FoundFile> records;
        records.reserve(count);
        for (std::size_t i = 0; i < count; ++i) records.push_back(sample_record(i));
        std::lock_guard lock(ravlen::SCAN_LOCK);
        ravlen::SCAN_STATE.found_files = std::move(records);
    }
    const double rss_filled = status_mib("VmRSS");
    // What a scan job would feel: the longest wait for SCAN_LOCK while the answers are made.
    std::atomic<bool> probing{true};
    double longest_wait = 0;
    std::thread prober([&] {
        while (probing) {
            const auto start = Clock::now();
            { std::lock_guard lock(ravlen::SCAN_LOCK); }
            longest_wait = std::max(longest_wait, seconds_since(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<double> times;
    std::size_t body = 0;
    for (int i = 0; i < 5; ++i) {
        Connection c(engine.port());
        const auto start = Clock::now();
        c.send(request_text("GET", "/api/results", engine.port()));
        const auto answer = c.answer(120.0);
        times.push_back(seconds_since(start));
        if (!answer || answer->status != 200) throw std::runtime_error("no results answer");
        body = answer->body.size();
    }
    probing = false;
    prober.join();
    std::printf("GET /api/results over %zu records: median %.3f s (min %.3f s), body %.1f MiB\n", count, median(times),
                *std::min_element(times.begin(), times.end()), body / 1048576.0);
    std::printf("longest wait for SCAN_LOCK meanwhile: %.3f s\n", longest_wait);
    std::printf("engine memory: %.0f MiB empty, %.0f MiB with the records, peak %.0f MiB during the answers\n", rss_empty,
                rss_filled, status_mib("VmHWM"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "deep-scan" && argc > 2) return deep_scan(argv[0], argv[2], argc > 3 ? std::atoi(argv[3]) : 3);
        if (mode == "read-stream" && argc > 2) return read_stream(static_cast<std::uint16_t>(std::atoi(argv[2])));
        if (mode == "results") return results(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ravlen_scan_job_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: ravlen_scan_job_bench deep-scan <image> [rounds] | results [records]\n");
    return 2;
}
