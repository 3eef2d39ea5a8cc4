#include "scan_pipeline/scan_pipeline.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "carver/carver.h"
#include "core/log.h"
#include "device_scanner/device_scanner.h"
#include "exfat_parser/exfat_parser.h"
#include "fat_parser/fat_parser.h"
#include "ntfs_parser/ntfs_parser.h"
#include "volumes/volumes.h"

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

bool stop_requested(const RawScanCallbacks& cb) { return cb.should_stop && cb.should_stop(); }

// Runs a metadata stage, which hands its records to `deliver` one by one; a failure anywhere in
// the stage, the callback's included, ends the stage with a notice (records already delivered
// stay delivered). A record of a partition carries the partition's start and label, by which
// recovery finds the volume again.
template <class Stage>
void metadata_stage(const char* notice, Stage stage, const std::string& target_path, const Volume& volume,
                    const RawScanCallbacks& cb, std::int64_t& counter) {
    const std::string label = volume.label();
    const auto deliver = [&](FoundFile record) {
        record["source_path"] = target_path;
        if (volume.source != "none") {
            record["volume_offset"] = volume.offset;
            record["volume_label"] = label;
        }
        ++counter;
        if (cb.on_metadata_file) cb.on_metadata_file(std::move(record));
    };
    try {
        stage(deliver);
    } catch (...) {
        log_line(std::string(notice) + failure_text());
    }
}

// The FAT or exFAT stage, then the NTFS stage, over one volume.
void scan_volume_metadata(const std::string& target_path, RawStream& volume_stream, const Volume& volume,
                          const RawScanCallbacks& cb, RawScanCounts& counts) {
    metadata_stage(
        "FAT Parser Notice: ",
        [&](const auto& deliver) {
            // A volume whose first sector no filesystem claims is walked as FAT only when that
            // sector could still be a damaged boot sector; other data read as a FAT of default
            // geometry gives garbage entries by the hundred thousand.
            volume_stream.seek(0);
            if (volume.filesystem.empty() && !may_be_boot_sector(volume_stream.read(512))) return;
            volume_stream.seek(0);
            FATParser fat(volume_stream);
            std::vector<FoundFile> records;
            if (fat.fat_type() == "exfat") {
                ExFATParser exfat(volume_stream);
                records = exfat.scan_all_directories();
            } else {
                records = fat.scan_all_directories();
            }
            for (FoundFile& record : records) deliver(std::move(record));
        },
        target_path, volume, cb, counts.fat);
    if (stop_requested(cb)) return;

    // The MFT is handed over record by record as it is read, whatever its size.
    metadata_stage(
        "NTFS Parser Notice: ",
        [&](const auto& deliver) {
            volume_stream.seek(0);
            NTFSParser ntfs(volume_stream);
            if (ntfs.valid_boot_sector()) ntfs.scan_mft(deliver);
        },
        target_path, volume, cb, counts.ntfs);
}

// The metadata of every volume in turn, each read through a view that starts at its offset.
void scan_volumes(const std::string& target_path, RawStream& stream, const std::vector<Volume>& volumes,
                  const RawScanCallbacks& cb, RawScanCounts& counts) {
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const Volume& volume = volumes[i];
        if (i > 0 && stop_requested(cb)) return;  // the first is asked about after its own stages
        if (volume.source == "none") {
            scan_volume_metadata(target_path, stream, volume, cb, counts);
        } else {
            OffsetRawStream view(stream, volume.offset, volume.length > 0 ? std::optional(volume.length) : std::nullopt);
            scan_volume_metadata(target_path, view, volume, cb, counts);
        }
    }
}

}  // namespace

RawScanCounts scan_raw_device(const std::string& target_path, RawStream& stream, const std::string& mode,
                              const RawScanCallbacks& cb) {
    RawScanCounts counts;
    const std::int64_t size = DeviceScanner::get_device_byte_size(target_path);
    std::optional<std::int64_t> disk_size;
    if (size > 0) disk_size = size;
    else disk_size = stream_size(stream);

    const VolumeMap map = discover_volumes(stream, disk_size);
    for (const std::string& notice : map.notices) log_line(notice);
    scan_volumes(target_path, stream, map.volumes, cb, counts);
    if (mode == "quick" || stop_requested(cb)) return counts;
    LostVolumeFinder lost(map, disk_size);

    Carver carver;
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
        lost.scan_chunk(chunk, bytes_read, stream);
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
    scan_volumes(target_path, stream, lost.found(), cb, counts);
    return counts;
}

}  // namespace ravlen
