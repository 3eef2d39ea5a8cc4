// The exFAT reader over arbitrary bytes in memory: the scan, then a recovery read of every file
// it found. The file-system name is forced so that every input reaches the directory walk.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "exfat_parser/exfat_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ravlen::Bytes image(data, data + size);
    if (image.size() >= 11) std::memcpy(image.data() + 3, "EXFAT   ", 8);
    ravlen::MemoryRawStream stream(image);
    ravlen::ExFATParser parser(stream);
    const auto records = parser.scan_all_directories();
    std::size_t read_back = 0;
    for (const auto& r : records) {
        if (r["is_dir"].get<bool>() || ++read_back > 32) continue;
        const std::int64_t file_size = r["size"];
        const ravlen::Bytes content =
            ravlen::read_full_exfat_file(stream, r["start_cluster"].get<std::uint64_t>(), file_size, r["no_fat_chain"]);
        // Never more than the record's size, never more than the source holds.
        if (static_cast<std::int64_t>(content.size()) > std::max<std::int64_t>(file_size, 0) || content.size() > image.size()) {
            __builtin_trap();
        }
        if (ravlen::bytes_of(r).size() > ravlen::PREVIEW_BYTES) __builtin_trap();
    }
    return 0;
}
