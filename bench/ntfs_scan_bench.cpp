// The quick scan of an NTFS image (the raw scan pipeline in quick mode, every record kept in a
// list as the scan state keeps them) against The Sleuth Kit's `fls -r` on the same image, both
// timed as whole processes (start-up included), run in turn so that drift of the machine's
// speed hits both alike. Prints the medians of wall and CPU (user + system) time and the ratios
// ours / fls (below 1: faster than fls), and each one's peak resident memory; on a busy machine
// the CPU figures are the steadier ones.
//
// The NTFS parser alone (records counted, none kept) is timed the same way, apart.
//
// Usage: ravlen_ntfs_scan_bench <image> [pairs]     (bench/ntfs_scan.sh makes the image and runs it)
//        ravlen_ntfs_scan_bench --once <image>      one scan, nothing else (what the timed child runs)
//        ravlen_ntfs_scan_bench --parser <image>    the parser alone
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/raw_stream.h"
#include "ntfs_parser/ntfs_parser.h"
#include "scan_pipeline/scan_pipeline.h"
#include "timed_child.h"

namespace {

using ravlen::bench::median;
using ravlen::bench::run;
using ravlen::bench::RunTime;

using Clock = std::chrono::steady_clock;

std::size_t scan(const std::string& image) {
    auto stream = ravlen::open_file_raw_stream(image);
    std::vector<ravlen::FoundFile> kept;
    ravlen::RawScanCallbacks callbacks;
    callbacks.on_metadata_file = [&kept](ravlen::FoundFile record) { kept.push_back(std::move(record)); };
    ravlen::scan_raw_device(image, *stream, "quick", callbacks);
    return kept.size();
}

std::int64_t parse_only(const std::string& image) {
    auto stream = ravlen::open_file_raw_stream(image);
    ravlen::NTFSParser parser(*stream);
    return parser.scan_mft([](ravlen::FoundFile) {});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--once") {
        std::printf("%zu\n", scan(argv[2]));
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--parser") {
        std::printf("%lld\n", static_cast<long long>(parse_only(argv[2])));
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: ravlen_ntfs_scan_bench <image> [pairs]\n");
        return 2;
    }
    const std::string image = argv[1];
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;

    // The children are started before this process holds any records: a child started by a large
    // process would report that process's peak memory as its own.
    const std::vector<std::string> ours{"/proc/self/exe", "--once", image};
    const std::vector<std::string> parser{"/proc/self/exe", "--parser", image};
    const std::vector<std::string> fls{"fls", "-r", image};
    if (run(ours).wall < 0 || run(fls).wall < 0) {  // also warms the page cache
        std::fprintf(stderr, "ravlen_ntfs_scan_bench: a run failed (is fls installed?)\n");
        return 1;
    }
    std::vector<double> ours_wall, fls_wall, wall_ratio, ours_cpu, fls_cpu, cpu_ratio, parser_cpu, parser_ratio;
    double ours_peak = 0, fls_peak = 0, parser_peak = 0;
    for (int i = 0; i < pairs; ++i) {
        const RunTime a = run(ours), b = run(fls), c = run(parser);
        ours_peak = std::max(ours_peak, a.peak_mib);
        fls_peak = std::max(fls_peak, b.peak_mib);
        parser_peak = std::max(parser_peak, c.peak_mib);
        ours_wall.push_back(a.wall);
        fls_wall.push_back(b.wall);
        wall_ratio.push_back(a.wall / b.wall);
        ours_cpu.push_back(a.cpu);
        fls_cpu.push_back(b.cpu);
        cpu_ratio.push_back(a.cpu / b.cpu);
        parser_cpu.push_back(c.cpu);
        parser_ratio.push_back(c.cpu / b.cpu);
    }
    const auto start = Clock::now();
    const std::size_t records = scan(image);
    const double in_process = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("ntfs_scan: %zu records of the quick scan (one scan in process %.1f ms)\n", records, in_process * 1e3);
    std::printf("ntfs_scan: whole process, medians of %d pairs\n", pairs);
    std::printf("  wall: ours %.1f ms, fls -r %.1f ms, ratio ours/fls %.3f\n", median(ours_wall) * 1e3,
                median(fls_wall) * 1e3, median(wall_ratio));
    std::printf("  cpu:  ours %.1f ms, fls -r %.1f ms, ratio ours/fls %.3f\n", median(ours_cpu) * 1e3,
                median(fls_cpu) * 1e3, median(cpu_ratio));
    std::printf("  cpu of the NTFS parser alone (records built, none kept): %.1f ms, ratio to fls -r %.3f\n",
                median(parser_cpu) * 1e3, median(parser_ratio));
    std::printf("  peak resident memory: ours %.1f MiB (every record kept), parser alone %.1f MiB, fls -r %.1f MiB\n",
                ours_peak, parser_peak, fls_peak);
    return 0;
}
