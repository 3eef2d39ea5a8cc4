// Arbitrary bytes as a FAT volume: the boot sector, the whole directory walk with previews, and
// recovery reads of what the walk found. Nothing may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>

#include "fat_parser/fat_parser.h"
#include "io/raw_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ravlen;
    MemoryRawStream stream(Bytes(data, data + size));
    FATParser parser(stream);
    const std::vector<FoundFile> records = parser.scan_all_directories();
    // Recovery reads follow the same chains as the previews, to their full length.
    std::size_t reads = 0;
    for (const FoundFile& r : records) {
        if (r["is_dir"].get<bool>()) continue;
        if (++reads > 16) break;
        read_full_fat_file(stream, r["start_cluster"].get<std::uint64_t>(), r["size"].get<std::int64_t>());
    }
    parser.scan_directory_sector(ByteView(data, size), "/");
    return 0;
}
