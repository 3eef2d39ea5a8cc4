// Quick metadata scan of a FAT volume image against The Sleuth Kit's `fls -r` on the same image,
// both measured in this one run: the parser walks every folder and also reads each file's
// preview, fls lists the names only.
//
// Usage: ravlen_fat_scan_bench <image> [rounds]     (bench/fat_scan.sh makes the image and runs it)
//        ravlen_fat_scan_bench --once <image>       one scan, nothing else (for timing from outside)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "fat_parser/fat_parser.h"
#include "io/raw_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct ParserRun {
    std::size_t records = 0;
    std::size_t files = 0;
    std::size_t preview_bytes = 0;
};

ParserRun scan(const std::string& image) {
    auto stream = ravlen::open_file_raw_stream(image);
    ravlen::FATParser parser(*stream);
    ParserRun run;
    for (const auto& r : parser.scan_all_directories()) {
        ++run.records;
        run.files += !r["is_dir"].get<bool>();
        run.preview_bytes += ravlen::bytes_of(r).size();
    }
    return run;
}

std::size_t fls(const std::string& image) {
    const ravlen::ProcessResult result = ravlen::run_process({"fls", "-r", image});
    if (!result.ok()) {
        std::fprintf(stderr, "fls failed (exit %d): %s\n", result.exit_code, result.err.c_str());
        std::exit(1);
    }
    return static_cast<std::size_t>(std::count(result.out.begin(), result.out.end(), '\n'));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <image> [rounds] | --once <image>\n", argv[0]);
        return 2;
    }
    if (std::string(argv[1]) == "--once" && argc > 2) {
        std::printf("%zu records\n", scan(argv[2]).records);
        return 0;
    }
    const std::string image = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    // One untimed pass of each, so both find the image in the page cache.
    const ParserRun found = scan(image);
    const std::size_t listed = fls(image);

    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        scan(image);
        auto t1 = Clock::now();
        fls(image);
        auto t2 = Clock::now();
        ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double a = median(ours), b = median(theirs);
    std::printf("fat_scan: %zu records (%zu files, %zu preview bytes); fls -r: %zu lines\n", found.records,
                found.files, found.preview_bytes, listed);
    std::printf("fat_scan: parser %.1f ms, fls -r %.1f ms (medians of %d rounds); parser/fls = %.3f\n", a, b, rounds,
                a / b);
    return 0;
}
