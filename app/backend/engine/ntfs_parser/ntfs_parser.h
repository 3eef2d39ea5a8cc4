#pragma once
// NTFS master file table reader: one found-file record for every MFT record that carries a
// file name, in use or deleted, with its resident bytes or its data-run list, and the reader
// that rebuilds a file's contents from its data runs at recovery time.
//
// Offset 0 of the stream is taken to be the volume's boot sector (no partition table is read),
// and every cluster number counts from the start of the stream.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/found_file.h"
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
    // Every record of the MFT, however many.
    static constexpr std::int64_t ALL_RECORDS = std::numeric_limits<std::int64_t>::max();

    // Reads the boot sector at once; a stream error while reading it propagates.
    explicit NTFSParser(RawStream& stream);

    std::int64_t bytes_per_sector() const { return bytes_per_sector_; }
    std::int64_t sectors_per_cluster() const { return sectors_per_cluster_; }
    std::int64_t mft_start_cluster() const { return mft_start_cluster_; }
    std::int64_t mft_record_size() const { return mft_record_size_; }
    bool valid_boot_sector() const { return valid_boot_sector_; }
    // Byte offset of the MFT's first record; -1 when the product does not fit in 64 bits.
    std::int64_t mft_byte_offset() const;
    // The volume's size as its boot sector gives it; 0 when it gives none that fits 64 bits.
    std::int64_t volume_bytes() const { return volume_bytes_; }

    // The record for one MFT record, or nothing when it holds no usable name or is an extension
    // record (part of another record's file). Update sequence fixups are applied to a copy
    // first. Attributes kept in extension records are not looked up here (scan_mft does).
    // Never throws on bad data.
    std::optional<FoundFile> parse_mft_record(ByteView record_bytes, std::int64_t record_index = 0) const;

    // Reads the MFT record by record and hands each record found to `on_record` as soon as it is
    // parsed, so memory grows with what the caller keeps, not with the MFT. The MFT is read
    // where its own record ($MFT, record 0) says it lies: through its data runs, continued in
    // the extension records that its attribute list names, so a fragmented MFT is read whole
    // and every record keeps its number. Its length is bounded by the volume and by its runs,
    // and a run that points outside the volume ends it. When record 0 gives no usable runs, the
    // MFT is read as one stretch from its first cluster until the volume ends or 4 MiB pass
    // without a record. At most `max_records` record slots are read. Not NTFS, an MFT cluster
    // of 0 or below, or a failed seek: nothing. A stream error while reading the records, and
    // whatever `on_record` throws, propagate. Returns how many records were handed over.
    std::int64_t scan_mft(const std::function<void(FoundFile)>& on_record, std::int64_t max_records = ALL_RECORDS);
    // The same gathered in a list.
    std::vector<FoundFile> scan_mft(std::int64_t max_records = ALL_RECORDS);

private:
    struct MftLayout;
    // A fixed-up MFT record by its number, or nothing.
    using RecordFetch = std::function<std::optional<Bytes>(std::uint64_t number)>;
    // parse_mft_record on a buffer of the caller's that the fixups may change. With `fetch`, the
    // extension records that the record's attribute list names are read with it.
    std::optional<FoundFile> parse_record_in_place(std::span<std::uint8_t> record, std::int64_t record_index,
                                                   const RecordFetch& fetch = nullptr) const;
    std::optional<MftLayout> mft_layout();
    std::int64_t scan_runs(const MftLayout& layout, const std::function<void(FoundFile)>& on_record,
                           std::int64_t max_records);
    std::int64_t scan_stretch(std::int64_t start, const std::function<void(FoundFile)>& on_record,
                              std::int64_t max_records);
    std::int64_t cluster_bytes() const;

    RawStream& stream_;
    std::int64_t bytes_per_sector_ = 512;
    std::int64_t sectors_per_cluster_ = 8;
    std::int64_t mft_start_cluster_ = 0;
    std::int64_t mft_record_size_ = 1024;
    std::int64_t volume_bytes_ = 0;
    bool valid_boot_sector_ = false;
};

namespace detail {
// Decodes an NTFS run list. A run whose length or offset field is wider than 8 bytes, or whose
// offset would carry the cluster number beyond 64 bits, ends the list.
DataRuns _parse_dataruns(ByteView buf);
}  // namespace detail

// Sends the file's bytes, rebuilt from its runs, to `sink` piece by piece: sparse runs as
// zeros, other runs read at lcn × cluster size; a run that the stream holds only in part gives
// what it holds and the next run follows it. Returns how many bytes were sent, at most
// `file_size` and never more than the stream's size (no read reaches outside the stream). A
// read error ends the file there. Never throws for the stream; what the sink throws propagates.
std::uint64_t read_ntfs_file_to(RawStream& stream, const DataRuns& data_runs, std::int64_t sectors_per_cluster,
                                std::int64_t bytes_per_sector, std::int64_t file_size, const ByteSink& sink);
// The same gathered in memory. Never throws.
Bytes read_full_ntfs_file(RawStream& stream, const DataRuns& data_runs, std::int64_t sectors_per_cluster,
                          std::int64_t bytes_per_sector, std::int64_t file_size);
// Same, opening `source_path` with open_raw_stream for the length of the call.
Bytes read_full_ntfs_file(const std::string& source_path, const DataRuns& data_runs,
                          std::int64_t sectors_per_cluster, std::int64_t bytes_per_sector, std::int64_t file_size);

}  // namespace ravlen
