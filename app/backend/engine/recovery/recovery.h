#pragma once
// Recovery of found files to a destination folder. A record holds at most a 4 KiB preview, so
// the whole content is fetched again from the best source the record names: the live file, the
// NTFS data runs, the exFAT or FAT cluster chain, a raw byte range of the scanned source, and
// last the preview. Every source streams into the destination file in pieces of at most a
// megabyte, so a file of any size costs the same memory. A file whose bytes cannot be had is
// replaced by a short note file; an empty file comes back empty.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/found_file.h"

namespace ravlen {

inline constexpr std::string_view RECOVERED_FOLDER_PREFIX = "Ravlen_Recovered_";
inline constexpr std::string_view FAILURE_NOTE_SUFFIX = ".RECOVERY_FAILED.txt";
inline constexpr std::string_view PARTIAL_NOTE_SUFFIX = ".RECOVERY_PARTIAL.txt";

// The record's whole content in memory, from the first source that gives it; empty when none
// does (and for an empty file). For small files and tests: recovery itself streams.
Bytes resolve_full_content(const FoundFile& record);

// True when writing into `output_dir` could overwrite data on the very disk that a raw scan of
// `source_path` reads. A folder or image-file source is never unsafe; nor is a pair whose disks
// cannot be determined.
bool is_unsafe_output_dir(const std::string& output_dir, const std::string& source_path);

// The destination of a request: `custom_path` trimmed, with a leading "~" expanded; when that is
// empty, "~/Desktop/Ravlen_Recovered_{seconds}".
std::string recovery_output_dir(std::string_view custom_path, std::int64_t now_seconds);

struct RecoveryTally {
    int recovered_count = 0;  // files written, failure notes included
    int stub_count = 0;       // failure notes written in place of files
    int partial_count = 0;    // files written shorter than their reported size, each with a note
    // "Successfully recovered {n} of {m} files!" and, with notes, how many could not be had and
    // how many came back only in part.
    std::string summary() const;
};

// Writes each record's content (or its failure note; beside a file shorter than its reported
// size or cut by a read error, a partial note) into `output_dir`, which must exist, under names
// unique within the call and the folder; existing files are never replaced. An empty file (a
// live one, or a record of size 0 that is no folder) is written empty and counts as recovered. Throws OsError when the folder cannot be
// written, and nlohmann's errors for records lacking `filename` or,
// when a note is needed, `path`; files written before stay.
RecoveryTally recover_records(const std::vector<FoundFile>& records, const std::filesystem::path& output_dir);

namespace detail {

// A file name safe to create in the destination: what follows the last "/" or "\", without
// < > : " | ? * and control characters, trimmed of dots and spaces; "recovered_file" when
// nothing is left.
std::string _safe_output_name(std::string_view raw_name);

// Names handed out by one request: a name is free unless this request gave it out or an entry
// of that name exists in the folder; otherwise "stem (2).ext", "stem (3).ext" ...
class OutputNames {
public:
    explicit OutputNames(std::filesystem::path output_dir) : output_dir_(std::move(output_dir)) {}
    std::string _dedup(const std::string& name);

private:
    bool used(const std::string& name) const;
    std::filesystem::path output_dir_;
    std::set<std::string> used_names_;
};

// The five-line note written in place of a file that could not be recovered.
std::string failure_note(const FoundFile& record);

// The six-line note written beside a file that came back shorter than its reported size.
std::string partial_note(const FoundFile& record, std::uint64_t recovered_bytes);

// Creates the file `path` for writing, failing (null, errno set) when anything of that name
// exists (new_file_<system>.cpp).
std::FILE* open_new_file(const std::filesystem::path& path);

// The whole disk holding `path` (a device node, or a folder's filesystem), "" when unknown.
// Linux asks the kernel; macOS asks df and diskutil; Windows takes the drive (whole_disk_*.cpp).
std::string _whole_disk_id(const std::string& path);

}  // namespace detail
}  // namespace ravlen
