// The NTFS reader over arbitrary bytes in memory: the MFT scan, then a recovery read of every
// non-resident file it found. "NTFS" is forced so that every input reaches the MFT walk.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ntfs_parser/ntfs_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ravlen::Bytes image(data, data + size);
    if (image.size() >= 7) std::memcpy(image.data() + 3, "NTFS", 4);
    ravlen::MemoryRawStream stream(image);
    ravlen::NTFSParser parser(stream);
    const auto records = parser.scan_mft(64);
    for (const auto& r : records) {
        const std::int64_t file_size = r["size"];
        const ravlen::Bytes content =
            ravlen::read_full_ntfs_file(stream, ravlen::data_runs_from_json(r["data_runs"]), r["sectors_per_cluster"],
                                        r["bytes_per_sector"], file_size);
        if (static_cast<std::int64_t>(content.size()) > std::max<std::int64_t>(file_size, 0) || content.size() > image.size()) {
            __builtin_trap();
        }
        if (ravlen::bytes_of(r).size() > 4096) __builtin_trap();
    }
    return 0;
}
