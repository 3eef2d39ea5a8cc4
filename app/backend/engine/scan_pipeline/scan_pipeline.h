#pragma once
// The raw scan pipeline: the whole raw recovery over an open, read-only stream of an image, a
// volume or a disk. First the volumes are found (volumes/volumes.h: the partitions of a table,
// or the whole source as one volume); for each in turn the FAT or exFAT metadata, then the NTFS
// metadata; and in deep mode the signature carve over every byte of the source, 1 MiB at a
// time. Records leave through callbacks, on the caller's thread, in this order: per volume all
// FAT or exFAT records, all NTFS records (each as soon as its MFT record is read, however many
// the MFT holds), then carved records and progress calls
// chunk by chunk (a chunk's records before its progress call), then the carves that were still
// open, and last the metadata records of the volumes that no table lists but whose boot sectors
// the carve's pass met (volumes/volumes.h, LostVolumeFinder; their label reads "Lost volume"). The pipeline keeps no state between calls.

#include <cstdint>
#include <functional>
#include <string>

#include "core/found_file.h"
#include "io/raw_stream.h"

namespace ravlen {

inline constexpr std::int64_t CHUNK_SIZE = 1048576;
// How far a source of unknown size is carved.
inline constexpr std::int64_t UNKNOWN_SIZE_CARVE_LIMIT = 524288000;

struct RawScanCallbacks {
    std::function<void(FoundFile)> on_metadata_file;  // every FAT, exFAT and NTFS record
    std::function<void(FoundFile)> on_carved_file;    // every carved record
    // After every chunk of the carve: percent (0 to 100), bytes read, records found so far.
    std::function<void(std::int64_t percent, std::int64_t bytes_read, std::int64_t total_found)> on_progress;
    std::function<bool()> should_stop;               // asked between stages and before every chunk
    std::function<void()> wait_while_paused;         // before every chunk; returns when the scan may go on
};

// Records delivered by each stage.
struct RawScanCounts {
    std::int64_t fat = 0;
    std::int64_t ntfs = 0;
    std::int64_t carved = 0;
};

// `target_path` is what the stream was opened from: it becomes every record's source_path and
// sizes the carve. A metadata record of a partition also carries `volume_offset` (the byte
// offset of the partition, from which its cluster numbers and offsets count) and
// `volume_label` ("Partition 2 · NTFS · 64 GB"); a source without a table gives records
// without them. Carved records count their offsets from the start of the source. Mode "quick" stops after the metadata stages; any other mode carves too.
// A metadata stage that fails prints a notice line on standard output and the next stage runs;
// a failure during the carve (a read error, a throwing callback) propagates to the caller.
RawScanCounts scan_raw_device(const std::string& target_path, RawStream& stream, const std::string& mode = "deep",
                              const RawScanCallbacks& callbacks = {});

}  // namespace ravlen
