// Runs the raw scan pipeline in deep mode over an image, as a scan job would, and writes one line
// per carved record (byte_offset, size, confidence, recovery_method, tab-separated) to a file for
// recall measurement. Prints the bytes read, the wall and CPU seconds of the whole scan and of
// its carve stage, and the record count. bench/carve/run.sh times it against cat and the peers.
//
// Usage: ravlen_carve_bench IMAGE RECORDS_TSV
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "io/raw_stream.h"
#include "scan_pipeline/scan_pipeline.h"

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ravlen;
    if (argc != 3) {
        std::fprintf(stderr, "usage: ravlen_carve_bench IMAGE RECORDS_TSV\n");
        return 2;
    }
    const std::string image = argv[1];
    std::ofstream out(argv[2]);
    auto stream = open_raw_stream(image);

    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    Clock::time_point carve_start{};
    double carve_cpu_start = 0;
    std::int64_t bytes = 0;
    RawScanCallbacks cb;
    cb.on_metadata_file = [](FoundFile) {};
    cb.on_carved_file = [&](FoundFile f) {
        out << f["byte_offset"].get<std::uint64_t>() << '\t' << f["size"].get<std::uint64_t>() << '\t'
            << f["confidence"].get<int>() << '\t' << f["recovery_method"].get<std::string>() << '\n';
    };
    cb.wait_while_paused = [&] {
        if (carve_start == Clock::time_point{}) {
            carve_start = Clock::now();
            carve_cpu_start = cpu_seconds();
        }
    };
    cb.on_progress = [&](std::int64_t, std::int64_t read, std::int64_t) { bytes = read; };
    const RawScanCounts counts = scan_raw_device(image, *stream, "deep", cb);
    const auto t1 = Clock::now();
    const double c1 = cpu_seconds();
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    const double carve_wall = std::chrono::duration<double>(t1 - carve_start).count();
    std::printf("bytes %lld\nwall %.4f\ncpu %.4f\ncarve_wall %.4f\ncarve_cpu %.4f\nrecords %lld\nmetadata %lld\n",
                static_cast<long long>(bytes), wall, c1 - c0, carve_wall, c1 - carve_cpu_start,
                static_cast<long long>(counts.carved), static_cast<long long>(counts.fat + counts.ntfs));
    return 0;
}
