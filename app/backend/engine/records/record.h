#pragma once
// A found file as a typed value: the members every record has, the times it carries, and one
// locator that says how its content is read back (the live file, a FAT or exFAT cluster chain,
// NTFS runs or resident bytes, byte runs of the source). Every way of finding files produces it;
// recovery, previews, reports and the store read it by the locator's kind, never by which JSON
// keys happen to exist.
//
// The JSON form (answers, events, sessions, helper output) is written and read in one place,
// record_json.h, and keeps the member order each source has always had.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/found_file.h"

namespace ravlen {

// How the record was found: a file met by the folder walk, a folder inside a trash folder met by
// the walk, a FAT12/16/32, exFAT or NTFS directory entry, a carved file. `session` is a record
// that a loaded session brought in a shape none of these has.
enum class RecordSource : std::uint8_t { walk, trash_folder, fat, exfat, ntfs, carved, session };

// One run of NTFS non-resident data: `count` clusters from cluster `lcn`, or a sparse run (no
// clusters on disk, reads as zeros) when `lcn` is absent.
struct DataRun {
    std::uint64_t count = 0;
    std::optional<std::int64_t> lcn;
    bool operator==(const DataRun&) const = default;
};
using DataRuns = std::vector<DataRun>;

// A stretch of the source, in bytes from the source's start (not the volume's).
struct ByteRun {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    bool operator==(const ByteRun&) const = default;
};
using ByteRuns = std::vector<ByteRun>;

enum class LocatorKind : std::uint8_t {
    none,           // nothing to read: a folder, or a record that names no content
    live_file,      // `path` is a file that still exists
    fat_chain,      // `start_cluster` on the FAT12/16/32 volume at `volume_offset` of `path`
    exfat_chain,    // `start_cluster` on the exFAT volume; `contiguous` when it has no FAT chain
    ntfs_runs,      // `runs` on the NTFS volume, clusters of `sectors_per_cluster` × `bytes_per_sector`
    ntfs_resident,  // the data kept inside the MFT record at `mft_offset` (absolute) of `path`
    byte_runs,      // `pieces` of `path` in file order: one for a carved file, several for a joined one
};

struct Locator {
    LocatorKind kind = LocatorKind::none;
    // The live file, or the image or device the record was read from.
    std::string path;
    // Where the volume starts in `path`; cluster numbers count from there.
    std::int64_t volume_offset = 0;
    // FAT and exFAT.
    std::uint64_t start_cluster = 0;
    bool contiguous = false;
    // NTFS.
    DataRuns runs;
    std::int64_t sectors_per_cluster = 8;
    std::int64_t bytes_per_sector = 512;
    std::int64_t mft_offset = -1;
    std::int64_t mft_record_size = 1024;
    // Byte runs.
    ByteRuns pieces;

    bool operator==(const Locator&) const = default;
};

// Where a time was read.
enum class TimeOrigin : std::uint8_t {
    fs,         // the filesystem's own entry (FAT, exFAT, NTFS, or the walked file's status)
    exif,       // a photo's EXIF
    container,  // the file's own container: MP4/MOV mvhd, PDF info, office core properties, PNG tIME
};

// A point in time as its source gave it. A UTC time, or a local time with a known offset, is an
// instant; a local time without an offset (FAT, most EXIF) is a wall-clock reading, kept as the
// seconds it would be if it were UTC.
struct RecordTime {
    std::int64_t seconds = 0;          // since 1970-01-01 00:00:00
    std::uint32_t nanoseconds = 0;
    TimeOrigin origin = TimeOrigin::fs;
    bool utc = true;                            // false: a local wall-clock reading
    std::optional<std::int16_t> offset_minutes;  // the local time's offset from UTC, when known

    bool operator==(const RecordTime&) const = default;
};

struct RecordTimes {
    std::optional<RecordTime> created;
    std::optional<RecordTime> modified;
    std::optional<RecordTime> accessed;
    std::optional<RecordTime> changed;   // NTFS: the MFT record's own change time

    bool operator==(const RecordTimes&) const = default;
};

struct Record {
    RecordSource source = RecordSource::session;

    std::string filename;
    std::string path;                    // display path beginning with "/"
    std::int64_t size = 0;
    bool is_dir = false;
    bool is_deleted = false;
    std::string health;                  // the label; its rank comes from health_rank()
    std::string category;                // empty where the source names none (FAT, exFAT, NTFS)
    std::string recovery_method;
    std::optional<int> confidence;       // carved files: the structural score, 0 to 100
    std::optional<std::int64_t> byte_offset;  // FAT, exFAT: the start cluster's offset; carved: the file's
    std::string modified_text;           // FAT, exFAT: "YYYY-MM-DD HH:MM:SS" of the entry, as always shown
    std::optional<std::int64_t> mft_record;   // NTFS
    std::optional<std::int64_t> parent_ref;   // NTFS
    std::string volume_label;            // the partition's label; empty for a source without a table
    RecordTimes times;
    Locator locator;

    // Members a loaded session brought that none of the above holds, kept in their order so that
    // an export gives them back.
    Json extra = Json::object();

    bool operator==(const Record&) const = default;
};

// Health labels grouped into four levels the page filters and sorts by; lower is better.
enum class HealthRank : std::uint8_t { good = 0, likely = 1, partial = 2, poor = 3 };
HealthRank health_rank(std::string_view health);

// The category a record is filed under: its own, else "Folder" for folders, else one derived
// from its name.
std::string effective_category(const Record& record);

}  // namespace ravlen
