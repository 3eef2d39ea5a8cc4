// Recovery of one large file from an image (bench/recovery.sh makes a FAT32 image holding a
// 1 GiB file, big.bin) against The Sleuth Kit's `icat` of the same file, both timed as whole
// processes writing into the same folder, in turn. The record comes from our quick scan of the
// image, done once before the timing. Prints the medians of wall and CPU time, the throughput,
// the ratio ours / icat and each one's peak resident memory, and checks that both wrote the same
// bytes.
//
// Usage: ravlen_recovery_bench <image> <icat address> <folder> [rounds]
//        ravlen_recovery_bench --once <record JSON> <folder>   one recovery (the timed child)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "io/raw_stream.h"
#include "scan_pipeline/scan_pipeline.h"
#include "recovery/recovery.h"
#include "timed_child.h"

namespace {

namespace fs = std::filesystem;
using ravlen::bench::median;
using ravlen::bench::run;
using ravlen::bench::RunTime;

// The largest file record of a quick scan of `image`.
ravlen::FoundFile largest_file(const std::string& image) {
    auto stream = ravlen::open_file_raw_stream(image);
    ravlen::FoundFile largest;
    ravlen::RawScanCallbacks callbacks;
    callbacks.on_metadata_file = [&largest](ravlen::FoundFile record) {
        if (record.value("is_dir", false)) return;
        if (largest.is_null() || record["size"].get<std::int64_t>() > largest["size"].get<std::int64_t>()) {
            largest = std::move(record);
        }
    };
    ravlen::scan_raw_device(image, *stream, "quick", callbacks);
    return largest;
}

bool same_content(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
    }
    return !x && !y;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--once") {
        const ravlen::FoundFile record = ravlen::parse_json_text(argv[2]);
        const ravlen::RecoveryTally tally = ravlen::recover_records({record}, argv[3]);
        return tally.stub_count == 0 && tally.partial_count == 0 ? 0 : 1;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: ravlen_recovery_bench <image> <icat address> <folder> [rounds]\n");
        return 2;
    }
    const std::string image = argv[1], address = argv[2];
    const fs::path folder = argv[3];
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    ravlen::FoundFile record = largest_file(image);
    if (record.is_null()) {
        std::fprintf(stderr, "ravlen_recovery_bench: no file found in %s\n", image.c_str());
        return 1;
    }
    record.erase("data_bytes");  // the preview plays no part, and the child takes the record as JSON text
    const std::string name = record["filename"];
    const double mib = static_cast<double>(record["size"].get<std::int64_t>()) / 1048576;
    const fs::path ours_dir = folder / "ours", icat_out = folder / "icat.bin";
    const std::vector<std::string> ours{"/proc/self/exe", "--once", ravlen::json_text(record), ours_dir.string()};
    const std::vector<std::string> icat{"icat", image, address};
    const auto clear = [&] {
        fs::remove_all(ours_dir);
        fs::create_directories(ours_dir);
        fs::remove(icat_out);
    };

    clear();
    if (run(ours).wall < 0 || run(icat, icat_out.string()).wall < 0) {  // also warms the page cache
        std::fprintf(stderr, "ravlen_recovery_bench: a run failed (is icat installed?)\n");
        return 1;
    }
    const bool same = same_content(ours_dir / name, icat_out);
    std::vector<double> ours_wall, icat_wall, wall_ratio, ours_cpu, icat_cpu;
    double ours_peak = 0, icat_peak = 0;
    for (int i = 0; i < rounds; ++i) {
        clear();
        const RunTime a = run(ours);
        const RunTime b = run(icat, icat_out.string());
        ours_wall.push_back(a.wall);
        icat_wall.push_back(b.wall);
        wall_ratio.push_back(a.wall / b.wall);
        ours_cpu.push_back(a.cpu);
        icat_cpu.push_back(b.cpu);
        ours_peak = std::max(ours_peak, a.peak_mib);
        icat_peak = std::max(icat_peak, b.peak_mib);
    }
    clear();
    std::printf("recovery: %s, %.0f MiB, into %s; same bytes as icat: %s\n", name.c_str(), mib, folder.c_str(),
                same ? "yes" : "NO");
    std::printf("  wall: ours %.0f ms (%.0f MiB/s), icat %.0f ms (%.0f MiB/s), ratio ours/icat %.3f (median of %d)\n",
                median(ours_wall) * 1e3, mib / median(ours_wall), median(icat_wall) * 1e3, mib / median(icat_wall),
                median(wall_ratio), rounds);
    std::printf("  cpu:  ours %.0f ms, icat %.0f ms\n", median(ours_cpu) * 1e3, median(icat_cpu) * 1e3);
    std::printf("  peak resident memory: ours %.1f MiB, icat %.1f MiB\n", ours_peak, icat_peak);
    return same ? 0 : 1;
}
