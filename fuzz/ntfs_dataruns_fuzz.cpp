// NTFS run-list decoding over arbitrary bytes, its JSON round trip, and the recovery read those
// runs drive over a 64 KiB source: no read outside it and nothing allocated beyond it.
#include <cstdint>

#include "ntfs_parser/ntfs_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ravlen::DataRuns runs = ravlen::detail::_parse_dataruns(ravlen::ByteView(data, size));
    if (ravlen::data_runs_from_json(ravlen::data_runs_to_json(runs)) != runs) __builtin_trap();
    static const ravlen::Bytes source(64 * 1024, 0x5A);
    ravlen::MemoryRawStream stream(source);
    // Cluster geometry from the first byte, so that small and large clusters are both tried.
    const std::int64_t sectors_per_cluster = size > 0 ? 1 + data[0] % 16 : 8;
    for (const std::int64_t file_size : {std::int64_t{10000}, INT64_MAX}) {
        const ravlen::Bytes content = ravlen::read_full_ntfs_file(stream, runs, sectors_per_cluster, 512, file_size);
        if (static_cast<std::int64_t>(content.size()) > file_size || content.size() > source.size()) __builtin_trap();
    }
    return 0;
}
