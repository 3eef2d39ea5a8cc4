#pragma once
// NTFS master file table reader: one found-file record for every MFT record that carries a
// file name, in use or deleted, with its resident bytes or its data-run list, and the reader
// that rebuilds a file's contents from its data runs at recovery time.
//
// Offset 0 of the stream is taken to be the volume's boot sector (no partition table is read),
// and every cluster number counts from the start of the stream.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/found_file.h"
#include "io/raw_stream.h"

namespace ravlen {

// One run of a non-resident attribute: `count` clusters starting at cluster `lcn`, or a sparse
// run (no clusters on disk, reads as zeros) when `lcn` is absent.
struct DataRun {
    std::uint64_t count = 0;
    std::optional<std::int64_t> lcn;
    bool operator==(const DataRun&) const = default;
};
using DataRuns = std::vector<DataRun>;

// `data_runs` of a record as JSON ([count, lcn-or-null] pairs) and back. Reading back is
// lenient: an entry of another shape ends the list, so a record edited by hand or loaded from a
// session can never make the reader misbehave.
Json data_runs_to_json(const DataRuns& runs);
DataRuns data_runs_from_json(const Json& list);

class NTFSParser {
public:
    static constexpr std::int64_t DEFAULT_MAX_RECORDS = 50000;

    // Reads the boot sector at once; a stream error while reading it propagates.
    explicit NTFSParser(RawStream& stream);

    std::int64_t bytes_per_sector() const { return bytes_per_sector_; }
    std::int64_t sectors_per_cluster() const { return sectors_per_cluster_; }
    std::int64_t mft_start_cluster() const { return mft_start_cluster_; }
    std::int64_t mft_record_size() const { return mft_record_size_; }
    bool valid_boot_sector() const { return valid_boot_sector_; }
    // Byte offset of the MFT's first record; -1 when the product does not fit in 64 bits.
    std::int64_t mft_byte_offset() const;

    // The record for one MFT record, or nothing when it holds no usable name. Update sequence
    // fixups are applied to a copy first. Never throws on bad data.
    std::optional<FoundFile> parse_mft_record(ByteView record_bytes, std::int64_t record_index = 0) const;

    // Reads the MFT as one contiguous run from its first cluster, record after record, and
    // returns the records found. Not NTFS, an MFT cluster of 0 or below or a failed seek: empty.
    // A stream error while reading the records propagates.
    std::vector<FoundFile> scan_mft(std::int64_t max_records = DEFAULT_MAX_RECORDS);

private:
    // parse_mft_record on a buffer of the caller's that the fixups may change.
    std::optional<FoundFile> parse_record_in_place(std::span<std::uint8_t> record, std::int64_t record_index) const;

    RawStream& stream_;
    std::int64_t bytes_per_sector_ = 512;
    std::int64_t sectors_per_cluster_ = 8;
    std::int64_t mft_start_cluster_ = 0;
    std::int64_t mft_record_size_ = 1024;
    bool valid_boot_sector_ = false;
};

namespace detail {
// Decodes an NTFS run list. A run whose length or offset field is wider than 8 bytes, or whose
// offset would carry the cluster number beyond 64 bits, ends the list.
DataRuns _parse_dataruns(ByteView buf);
}  // namespace detail

// The file's bytes rebuilt from its runs: sparse runs as zeros, other runs read at
// lcn × cluster size. Never throws; returns what it could gather, at most `file_size` bytes.
// No read reaches outside the stream and nothing beyond the stream's size is allocated.
Bytes read_full_ntfs_file(RawStream& stream, const DataRuns& data_runs, std::int64_t sectors_per_cluster,
                          std::int64_t bytes_per_sector, std::int64_t file_size);
// Same, opening `source_path` with open_raw_stream for the length of the call.
Bytes read_full_ntfs_file(const std::string& source_path, const DataRuns& data_runs,
                          std::int64_t sectors_per_cluster, std::int64_t bytes_per_sector, std::int64_t file_size);

}  // namespace ravlen
