// Runs one drive test on a folder and prints its result record, with the wall time, as one JSON
// line: the measured side of bench/drive_test_vs_f3.sh.
//
//   ravlen_drive_test_run full FOLDER CLAIMED_BYTES [MAX_TEST_BYTES]
//   ravlen_drive_test_run quick FOLDER CLAIMED_BYTES
//   ravlen_drive_test_run probe DEVICE [CLAIMED_BYTES]     (the block-device probe, root)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "block_probe/block_probe.h"
#include "drive_tester/drive_tester.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "probe") {
        const auto start = std::chrono::steady_clock::now();
        const ravlen::Json result = ravlen::probe_block_device(argv[2], 0, {}, {});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << ravlen::Json{{"seconds", seconds}, {"result", result}}.dump() << std::endl;
        return 0;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s full|quick FOLDER CLAIMED_BYTES [MAX_TEST_BYTES]\n", argv[0]);
        return 2;
    }
    const std::string method = argv[1];
    const std::string folder = argv[2];
    const std::int64_t claimed = std::strtoll(argv[3], nullptr, 10);
    std::optional<std::int64_t> cap;
    if (argc > 4) cap = std::strtoll(argv[4], nullptr, 10);

    const auto start = std::chrono::steady_clock::now();
    ravlen::Json result;
    if (method == "quick") {
        result = ravlen::quick_test_drive(folder, claimed, {}, {});
    } else {
        result = ravlen::test_drive_capacity(folder, claimed, {}, {}, cap);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << ravlen::Json{{"seconds", seconds}, {"result", result}}.dump() << std::endl;
    return 0;
}
