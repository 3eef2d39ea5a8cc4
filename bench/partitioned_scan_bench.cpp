// Whole-disk scans, both measured in this one run:
//   quick: the raw pipeline's quick scan of a partitioned disk image (the table read, then every
//          partition's metadata) against The Sleuth Kit's `mmls` plus `fls -r -o <start>` for
//          each partition mmls lists;
//   deep:  the deep scan's pass over the disk (carving with the lost-volume check on every
//          chunk, after volume discovery) against the carver alone over the same bytes, as a
//          bare volume's pass would read them. Both time the carve's pass only (first to last
//          progress call), so the partitions' metadata does not count.
//
// Usage: ravlen_partitioned_scan_bench <disk image> [rounds]   (bench/partitioned_scan.sh makes the disk)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "carver/carver.h"
#include "platform/process.h"
#include "io/raw_stream.h"
#include "scan_pipeline/scan_pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::size_t quick_scan(const std::string& disk) {
    auto stream = ravlen::open_file_raw_stream(disk);
    std::size_t records = 0;
    ravlen::RawScanCallbacks cb;
    cb.on_metadata_file = [&](ravlen::FoundFile) { ++records; };
    ravlen::scan_raw_device(disk, *stream, "quick", cb);
    return records;
}

std::string run_or_die(const std::vector<std::string>& argv) {
    const ravlen::ProcessResult result = ravlen::run_process(argv);
    if (!result.ok()) {
        std::fprintf(stderr, "%s failed (exit %d): %s\n", argv[0].c_str(), result.exit_code, result.err.c_str());
        std::exit(1);
    }
    return result.out;
}

// mmls, then fls -r -o for each partition it lists; the number of lines fls printed.
std::size_t sleuthkit(const std::string& disk) {
    std::istringstream lines(run_or_die({"mmls", disk}));
    std::size_t listed = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream cols(line);
        std::string index, slot, start;
        if (!(cols >> index >> slot >> start) || slot.empty() || slot[0] < '0' || slot[0] > '9') continue;
        const std::string out = run_or_die({"fls", "-r", "-o", start, disk});
        listed += static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    }
    return listed;
}

// Milliseconds of the deep scan's carve pass over the disk.
double deep_pass(const std::string& disk) {
    auto stream = ravlen::open_file_raw_stream(disk);
    Clock::time_point first{}, last{};
    bool started = false;
    ravlen::RawScanCallbacks cb;
    cb.should_stop = [&] {
        // Asked before every chunk: the first ask after the metadata stages starts the clock.
        if (!started) {
            started = true;
            first = Clock::now();
        }
        return false;
    };
    cb.on_progress = [&](std::int64_t, std::int64_t, std::int64_t) { last = Clock::now(); };
    cb.on_metadata_file = [](ravlen::FoundFile) {};
    ravlen::scan_raw_device(disk, *stream, "deep", cb);
    return std::chrono::duration<double, std::milli>(last - first).count();
}

// Milliseconds of the carver alone over the same bytes, chunk by chunk as the pipeline reads.
double carve_only(const std::string& disk) {
    auto stream = ravlen::open_file_raw_stream(disk);
    ravlen::Carver carver;
    const auto t0 = Clock::now();
    std::int64_t at = 0;
    for (;;) {
        const ravlen::Bytes chunk = stream->read(ravlen::CHUNK_SIZE);
        if (chunk.empty()) break;
        carver.carve_chunk(chunk, static_cast<std::uint64_t>(at), disk);
        at += static_cast<std::int64_t>(chunk.size());
    }
    carver.finalize(disk);
    return ms_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <disk image> [rounds]\n", argv[0]);
        return 2;
    }
    const std::string disk = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    // One untimed pass of each, so all find the image in the page cache.
    const std::size_t records = quick_scan(disk);
    const std::size_t listed = sleuthkit(disk);
    carve_only(disk);

    std::vector<double> ours, theirs, deep, bare;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        quick_scan(disk);
        ours.push_back(ms_since(t0));
        t0 = Clock::now();
        sleuthkit(disk);
        theirs.push_back(ms_since(t0));
        deep.push_back(deep_pass(disk));
        bare.push_back(carve_only(disk));
    }
    const double a = median(ours), b = median(theirs), c = median(deep), d = median(bare);
    std::printf("partitioned_scan: quick scan %zu records; mmls + fls -r -o: %zu lines\n", records, listed);
    std::printf("partitioned_scan: quick %.1f ms, mmls + fls -r -o %.1f ms (medians of %d rounds); ours/theirs = %.3f\n",
                a, b, rounds, a / b);
    std::printf("partitioned_scan: deep pass %.1f ms, carver alone %.1f ms; deep/bare = %.3f\n", c, d, c / d);
    return 0;
}
