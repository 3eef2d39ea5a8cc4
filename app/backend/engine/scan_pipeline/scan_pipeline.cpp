#include "scan_pipeline/scan_pipeline.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "carver/carver.h"
#include "common/log.h"
#include "device_scanner/device_scanner.h"
#include "exfat_parser/exfat_parser.h"
#include "fat_parser/fat_parser.h"
#include "ntfs_parser/ntfs_parser.h"

namespace ravlen {
namespace {

std::string failure_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Runs a metadata stage, which hands its records to `deliver` one by one; a failure anywhere in
// the stage, the callback's included, ends the stage with a notice (records already delivered
// stay delivered).
template <class Stage>
void metadata_stage(const char* notice, Stage stage, const std::string& target_path, const RawScanCallbacks& cb,
                    std::int64_t& counter) {
    const auto deliver = [&](FoundFile record) {
        record["source_path"] = target_path;
        ++counter;
        if (cb.on_metadata_file) cb.on_metadata_file(std::move(record));
    };
    try {
        stage(deliver);
    } catch (...) {
        log_line(std::string(notice) + failure_text());
    }
}

bool stop_requested(const RawScanCallbacks& cb) { return cb.should_stop && cb.should_stop(); }

}  // namespace

RawScanCounts scan_raw_device(const std::string& target_path, RawStream& stream, const std::string& mode,
                              const RawScanCallbacks& cb) {
    RawScanCounts counts;

    metadata_stage(
        "FAT Parser Notice: ",
        [&](const auto& deliver) {
            FATParser fat(stream);
            std::vector<FoundFile> records;
            if (fat.fat_type() == "exfat") {
                ExFATParser exfat(stream);
                records = exfat.scan_all_directories();
            } else {
                records = fat.scan_all_directories();
            }
            for (FoundFile& record : records) deliver(std::move(record));
        },
        target_path, cb, counts.fat);
    if (stop_requested(cb)) return counts;

    // The MFT is handed over record by record as it is read, whatever its size.
    metadata_stage(
        "NTFS Parser Notice: ",
        [&](const auto& deliver) {
            stream.seek(0);
            NTFSParser ntfs(stream);
            if (ntfs.valid_boot_sector()) ntfs.scan_mft(deliver);
        },
        target_path, cb, counts.ntfs);
    if (mode == "quick" || stop_requested(cb)) return counts;

    Carver carver;
    const std::int64_t size = DeviceScanner::get_device_byte_size(target_path);
    const std::int64_t limit = size > 0 ? size : UNKNOWN_SIZE_CARVE_LIMIT;
    stream.seek(0);
    std::int64_t bytes_read = 0;
    auto deliver = [&](std::vector<FoundFile>& records) {
        for (FoundFile& record : records) {
            ++counts.carved;
            if (cb.on_carved_file) cb.on_carved_file(std::move(record));
        }
    };
    while (bytes_read < limit) {
        if (stop_requested(cb)) break;
        if (cb.wait_while_paused) cb.wait_while_paused();
        const Bytes chunk = stream.read(CHUNK_SIZE);
        if (chunk.empty()) break;
        auto records = carver.carve_chunk(chunk, static_cast<std::uint64_t>(bytes_read), target_path);
        deliver(records);
        bytes_read += static_cast<std::int64_t>(chunk.size());
        if (cb.on_progress) {
            // A stream longer than its reported size gives one more chunk past the limit.
            const auto percent = static_cast<std::int64_t>(static_cast<double>(bytes_read) / static_cast<double>(limit) * 100.0);
            cb.on_progress(std::min<std::int64_t>(percent, 100), bytes_read, counts.fat + counts.ntfs + counts.carved);
        }
    }
    auto rest = carver.finalize(target_path);
    deliver(rest);
    return counts;
}

}  // namespace ravlen
