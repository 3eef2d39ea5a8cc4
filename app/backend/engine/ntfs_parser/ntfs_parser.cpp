#include "ntfs_parser/ntfs_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "core/errors.h"
#include "core/text.h"

namespace ravlen {
namespace {

constexpr std::size_t BOOT_SECTOR_SIZE = 512;
// Records shorter than this are never parsed; it is also the smallest record size NTFS uses.
constexpr std::size_t MIN_RECORD_BYTES = 1024;
// At most this much of each record is read and parsed. Real records are 1 KiB or 4 KiB; a
// corrupt boot sector may claim gigabytes, whose remainder is skipped with a seek.
constexpr std::int64_t MAX_RECORD_BYTES = 64 * 1024;
// The MFT is read this many bytes at a time (whole records).
constexpr std::int64_t READ_BATCH_BYTES = 1 << 20;
// Update sequence fixups protect each 512-byte stretch of a record, whatever the sector size.
constexpr std::size_t FIXUP_STRETCH = 512;
constexpr std::size_t PREVIEW_BYTES = 4096;
constexpr std::uint64_t PARENT_REF_MASK = 0xFFFFFFFFFFFFull;

// A contiguous read of an MFT whose own record gives no runs stops after this many bytes of
// record slots without a record signature: it has left the MFT.
constexpr std::int64_t STRETCH_GAP_BYTES = 4 << 20;
// NTFS keeps an attribute list below 256 KiB.
constexpr std::uint64_t MAX_ATTRIBUTE_LIST_BYTES = 256 * 1024;
// Most extension records read with one file.
constexpr std::size_t MAX_EXTENSION_RECORDS = 4096;

constexpr std::uint32_t ATTR_ATTRIBUTE_LIST = 0x20;
constexpr std::uint32_t ATTR_FILE_NAME = 0x30;
constexpr std::uint32_t ATTR_DATA = 0x80;
constexpr std::uint32_t ATTR_END = 0xFFFFFFFF;
constexpr std::uint16_t FLAG_IN_USE = 0x01;
constexpr std::uint16_t FLAG_DIRECTORY = 0x02;
constexpr std::size_t FILE_NAME_LENGTH_AT = 64;
constexpr std::size_t FILE_NAME_TEXT_AT = 66;

constexpr std::array<std::string_view, 6> SKIPPED_NAMES = {"$", "$MFT", "$LogFile", "$Volume", ".", ".."};

bool has_magic(ByteView data, std::size_t offset, std::string_view magic) {
    return data.size() >= offset + magic.size() && std::memcmp(data.data() + offset, magic.data(), magic.size()) == 0;
}

// True when a field of `width` bytes at `offset` lies wholly inside the record.
bool field_fits(std::size_t offset, std::size_t width, std::size_t length) {
    return offset <= length && width <= length - offset;
}

// Puts back the bytes that the update sequence array saved from the end of every 512-byte
// stretch. Stretches beyond the buffer are left alone; if any stretch inside it does not end in
// the update sequence number, the record is left exactly as read.
void apply_fixups(std::span<std::uint8_t> record) {
    const ByteView view(record);
    const std::size_t usa_offset = le16(view, 4);
    const std::size_t usa_count = le16(view, 6);
    if (usa_count < 2 || !field_fits(usa_offset, 2 * usa_count, record.size())) return;
    const std::uint16_t usn = le16(view, usa_offset);
    std::size_t stretches = 0;
    for (std::size_t k = 1; k < usa_count && k * FIXUP_STRETCH <= record.size(); ++k) {
        if (le16(view, k * FIXUP_STRETCH - 2) != usn) return;
        stretches = k;
    }
    // The array may itself lie in a stretch end that is being restored, so it is read first.
    std::uint8_t saved[2 * 256];
    const std::size_t copied = std::min<std::size_t>(2 * (stretches + 1), sizeof saved);
    std::memcpy(saved, record.data() + usa_offset, copied);
    for (std::size_t k = 1; k <= stretches && 2 * k + 1 < copied; ++k) {
        record[k * FIXUP_STRETCH - 2] = saved[2 * k];
        record[k * FIXUP_STRETCH - 1] = saved[2 * k + 1];
    }
}

std::int64_t checked_product(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? -1 : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Bytes of `count` clusters, saturating.
std::uint64_t run_bytes(std::uint64_t count, std::int64_t cluster_size) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(count, static_cast<std::uint64_t>(cluster_size), &out)
               ? std::numeric_limits<std::uint64_t>::max()
               : out;
}

// Calls `visit(position, type, length)` for each attribute of a record, in order, until the end
// marker, a header that does not fit, or a visit that gives false.
template <class Visit>
void for_each_attribute(ByteView record, Visit visit) {
    std::size_t pos = le16(record, 20);
    while (pos + 8 < record.size()) {
        const std::uint32_t type = le32(record, pos);
        if (type == ATTR_END) return;
        const std::size_t length = le32(record, pos + 4);
        if (length == 0 || length > record.size() - pos) return;
        if (!visit(pos, type, length)) return;
        pos += length;
    }
}

// A non-resident attribute's header fields that describe where its content lies.
struct NonResident {
    std::uint64_t lowest_vcn = 0;
    std::uint64_t data_size = 0;
    std::uint64_t initialized_size = 0;
    DataRuns runs;
};

// The attribute at `pos` as a non-resident one, when its header fits the record.
std::optional<NonResident> non_resident_at(ByteView record, std::size_t pos, std::size_t length) {
    if (le8(record, pos + 8) == 0 || !field_fits(pos + 56, 8, record.size()) || 64 > length) return std::nullopt;
    NonResident out;
    out.lowest_vcn = le64(record, pos + 16);
    out.data_size = le64(record, pos + 48);
    out.initialized_size = le64(record, pos + 56);
    const std::size_t runs_at = pos + le16(record, pos + 32);
    if (runs_at < pos + length) out.runs = detail::_parse_dataruns(record.subspan(runs_at, pos + length - runs_at));
    return out;
}

// An unnamed $DATA attribute: the file's own content, not a named stream.
bool is_unnamed_data(ByteView record, std::size_t pos, std::uint32_t type) {
    return type == ATTR_DATA && le8(record, pos + 9) == 0;
}

// Reads the bytes of a file that its runs map onto the volume, at any offset of the file.
class RunReader {
public:
    RunReader(RawStream& stream, const DataRuns& runs, std::int64_t cluster_size, std::uint64_t length)
        : stream_(stream), runs_(runs), cluster_size_(cluster_size), length_(length) {}

    // Up to n bytes from `offset` of the file: sparse runs read as zeros; fewer bytes past the
    // length, where a run points before the volume's start, or where the stream ends. Stream
    // errors propagate.
    Bytes read(std::uint64_t offset, std::uint64_t n) const {
        Bytes out;
        if (offset >= length_) return out;
        n = std::min(n, length_ - offset);
        std::uint64_t run_start = 0;  // the file offset of the current run
        for (const DataRun& run : runs_) {
            if (out.size() >= n) break;
            const std::uint64_t bytes = run_bytes(run.count, cluster_size_);
            const std::uint64_t run_end = saturating_add(run_start, bytes);
            if (offset >= run_end) {
                run_start = run_end;
                continue;
            }
            const std::uint64_t within = offset - run_start;
            const std::uint64_t take = std::min(run_end - offset, n - out.size());
            if (!run.lcn) {
                out.resize(out.size() + take, 0);
            } else {
                std::int64_t at = 0;
                if (*run.lcn <= 0 || __builtin_mul_overflow(*run.lcn, cluster_size_, &at) ||
                    __builtin_add_overflow(at, static_cast<std::int64_t>(std::min<std::uint64_t>(within, INT64_MAX)), &at))
                    break;
                stream_.seek(at);
                Bytes part = read_up_to(stream_, static_cast<std::int64_t>(take));
                const bool short_part = part.size() < take;
                if (out.empty()) out = std::move(part);  // most reads lie in one run: no copy
                else out.insert(out.end(), part.begin(), part.end());
                if (short_part) break;
            }
            offset += take;
            run_start = run_end;
        }
        return out;
    }

private:
    RawStream& stream_;
    const DataRuns& runs_;
    std::int64_t cluster_size_;
    std::uint64_t length_;
};

// A fixed-up copy of the record at `index`, or nothing when it is not a record.
std::optional<Bytes> read_record(const RunReader& reader, std::uint64_t index, std::uint64_t record_size) {
    std::uint64_t at = 0;
    if (__builtin_mul_overflow(index, record_size, &at)) return std::nullopt;
    Bytes record = reader.read(at, record_size);
    if (record.size() < MIN_RECORD_BYTES || !has_magic(record, 0, "FILE")) return std::nullopt;
    apply_fixups(record);
    return record;
}

// One entry of an attribute list: an attribute of the file, where its piece from `vcn` on lives.
struct ListEntry {
    std::uint32_t type = 0;
    bool unnamed = false;
    std::uint64_t vcn = 0;
    std::uint64_t holder = 0;  // the MFT record that holds it
};

std::vector<ListEntry> list_entries(ByteView list) {
    std::vector<ListEntry> out;
    for (std::size_t at = 0; at + 26 <= list.size();) {
        const std::size_t entry_length = le16(list, at + 4);
        if (entry_length < 26) break;
        out.push_back({le32(list, at), list[at + 6] == 0, le64(list, at + 8), le64(list, at + 16) & PARENT_REF_MASK});
        at += entry_length;
    }
    return out;
}

// The content of the $ATTRIBUTE_LIST at `pos`: in the record itself, or read from the volume
// (at most MAX_ATTRIBUTE_LIST_BYTES). Stream errors propagate.
Bytes attribute_list_content(RawStream& stream, ByteView record, std::size_t pos, std::size_t length,
                             std::int64_t cluster_size) {
    if (le8(record, pos + 8) == 0) {
        const std::size_t content = pos + le16(record, pos + 20);
        if (content > pos + length) return {};
        const std::size_t content_length = std::min<std::size_t>(le32(record, pos + 16), pos + length - content);
        return Bytes(record.begin() + static_cast<std::ptrdiff_t>(content),
                     record.begin() + static_cast<std::ptrdiff_t>(content + content_length));
    }
    const std::optional<NonResident> list = non_resident_at(record, pos, length);
    if (!list || cluster_size <= 0) return {};
    return RunReader(stream, list->runs, cluster_size, std::min(list->data_size, MAX_ATTRIBUTE_LIST_BYTES))
        .read(0, MAX_ATTRIBUTE_LIST_BYTES);
}

// A piece of the unnamed $DATA that starts past its first cluster, in an attribute of its own.
struct DataPiece {
    std::uint64_t vcn = 0;
    DataRuns runs;
};

}  // namespace

// Where the MFT lies: its runs from record 0 (and its extension records), and how many of its
// bytes hold records.
struct NTFSParser::MftLayout {
    DataRuns runs;
    std::uint64_t length = 0;
};

Json data_runs_to_json(const DataRuns& runs) {
    Json list = Json::array();
    for (const auto& run : runs) {
        list.push_back(Json::array({run.count, run.lcn ? Json(*run.lcn) : Json(nullptr)}));
    }
    return list;
}

DataRuns data_runs_from_json(const Json& list) {
    const auto as_int64 = [](const Json& v) -> std::optional<std::int64_t> {
        if (!v.is_number_integer()) return std::nullopt;
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return v.get<std::int64_t>();
    };
    DataRuns runs;
    if (!list.is_array()) return runs;
    for (const auto& item : list) {
        if (!item.is_array() || item.size() != 2) break;
        const bool huge_count = item[0].is_number_unsigned();
        const auto count = as_int64(item[0]);
        if (!huge_count && (!count || *count < 0)) break;
        DataRun run{huge_count ? item[0].get<std::uint64_t>() : static_cast<std::uint64_t>(*count), std::nullopt};
        if (!item[1].is_null()) {
            run.lcn = as_int64(item[1]);
            if (!run.lcn) break;
        }
        runs.push_back(run);
    }
    return runs;
}

NTFSParser::NTFSParser(RawStream& stream) : stream_(stream) {
    stream_.seek(0);
    const Bytes boot = stream_.read(BOOT_SECTOR_SIZE);
    if (boot.size() < BOOT_SECTOR_SIZE || !has_magic(boot, 3, "NTFS")) return;
    if (const auto bps = le16(boot, 11)) bytes_per_sector_ = bps;
    if (const auto spc = le8(boot, 13)) sectors_per_cluster_ = spc;
    mft_start_cluster_ = static_cast<std::int64_t>(le64(boot, 48));
    const std::uint64_t total_sectors = le64(boot, 40);
    if (total_sectors <= static_cast<std::uint64_t>(INT64_MAX)) {
        volume_bytes_ = std::max<std::int64_t>(0, checked_product(static_cast<std::int64_t>(total_sectors), bytes_per_sector_));
    }
    const auto clusters_per_record = static_cast<std::int8_t>(le8(boot, 64));
    if (clusters_per_record < 0) {
        // 2^-n bytes; a shift this large is corrupt and only needs to be "too big to matter".
        const int shift = -clusters_per_record;
        mft_record_size_ = shift >= 63 ? std::numeric_limits<std::int64_t>::max() : std::int64_t{1} << shift;
    } else if (clusters_per_record > 0) {
        mft_record_size_ = clusters_per_record * sectors_per_cluster_ * bytes_per_sector_;
    }
    valid_boot_sector_ = true;
}

std::int64_t NTFSParser::cluster_bytes() const { return checked_product(sectors_per_cluster_, bytes_per_sector_); }

std::int64_t NTFSParser::mft_byte_offset() const {
    const std::int64_t cluster_size = cluster_bytes();
    return cluster_size < 0 ? -1 : checked_product(mft_start_cluster_, cluster_size);
}

std::optional<FoundFile> NTFSParser::parse_mft_record(ByteView record_bytes, std::int64_t record_index) const {
    if (record_bytes.size() < MIN_RECORD_BYTES || !has_magic(record_bytes, 0, "FILE")) return std::nullopt;
    Bytes copy(record_bytes.begin(), record_bytes.end());
    return parse_record_in_place(copy, record_index);
}

std::optional<FoundFile> NTFSParser::parse_record_in_place(std::span<std::uint8_t> raw, std::int64_t record_index,
                                                           const RecordFetch& fetch) const {
    if (raw.size() < MIN_RECORD_BYTES || !has_magic(raw, 0, "FILE")) return std::nullopt;
    apply_fixups(raw);
    const ByteView rec(raw);
    // An extension record holds attributes of the file whose base record it names; it is read
    // with that record, not as a file of its own.
    if ((le64(rec, 32) & PARENT_REF_MASK) != 0) return std::nullopt;

    const std::uint16_t flags = le16(rec, 22);
    const bool deleted = (flags & FLAG_IN_USE) == 0;
    const bool is_dir = (flags & FLAG_DIRECTORY) != 0;

    std::optional<std::string> name;
    std::size_t name_length = 0;
    std::int64_t size = 0;
    std::uint64_t parent = 0;
    ByteView resident_bytes;
    DataRuns runs;
    bool runs_unnamed = false;  // `runs` are those of the file's own content
    bool resident = true;
    std::vector<DataPiece> later_pieces;
    std::optional<std::size_t> list_at;

    // An attribute whose header fields would lie past its record ends that record's walk; the
    // file is built from the attributes decoded before it.
    const auto visit = [&](ByteView record, std::size_t pos, std::uint32_t type, std::size_t attr_length) {
        const std::size_t length = record.size();
        const bool non_resident = le8(record, pos + 8) != 0;
        if (type == ATTR_FILE_NAME) {
            if (!non_resident && !field_fits(pos + 20, 2, length)) return false;
            const std::size_t content = non_resident ? pos : pos + le16(record, pos + 20);
            if (content + FILE_NAME_TEXT_AT <= length) {
                parent = le64(record, content) & PARENT_REF_MASK;
                const std::size_t units = le8(record, content + FILE_NAME_LENGTH_AT);
                const std::size_t text_at = content + FILE_NAME_TEXT_AT;
                const std::string text = utf16le_to_utf8(record.subspan(text_at, std::min(2 * units, length - text_at)));
                const std::size_t text_length = utf8_length(text);
                if (!name || text_length > name_length) {
                    name = text;
                    name_length = text_length;
                }
            }
        } else if (type == ATTR_DATA) {
            if (!non_resident) {
                if (!field_fits(pos + 16, 6, length)) return false;
                const std::uint32_t content_length = le32(record, pos + 16);
                const std::size_t content = std::min(length, pos + le16(record, pos + 20));
                size = content_length;
                resident_bytes = record.subspan(content, std::min<std::size_t>(content_length, length - content));
                resident = true;
            } else {
                if (!field_fits(pos + 48, 8, length)) return false;
                const std::size_t runs_at = pos + le16(record, pos + 32);
                const std::size_t attr_end = pos + attr_length;
                DataRuns decoded =
                    runs_at < attr_end ? detail::_parse_dataruns(record.subspan(runs_at, attr_end - runs_at)) : DataRuns{};
                // A later piece of a fragmented file's content: its runs go on from where the
                // earlier pieces end; only the first piece carries the sizes.
                if (const std::uint64_t vcn = le64(record, pos + 16); vcn > 0) {
                    if (is_unnamed_data(record, pos, type)) later_pieces.push_back({vcn, std::move(decoded)});
                    return true;
                }
                size = static_cast<std::int64_t>(le64(record, pos + 48));
                resident = false;
                runs = std::move(decoded);
                runs_unnamed = is_unnamed_data(record, pos, type);
            }
        }
        return true;
    };
    for_each_attribute(rec, [&](std::size_t pos, std::uint32_t type, std::size_t attr_length) {
        if (type == ATTR_ATTRIBUTE_LIST) list_at = pos;
        return visit(rec, pos, type, attr_length);
    });

    // Attributes that did not fit the record live in extension records that its attribute list
    // names (a long name, a very fragmented file's runs); they are read with it.
    std::vector<Bytes> extensions;  // kept alive: resident bytes may point into them
    if (list_at && fetch && record_index >= 0) {
        std::vector<std::uint64_t> holders;
        try {
            const std::size_t attr_length = le32(rec, *list_at + 4);
            for (const ListEntry& entry : list_entries(attribute_list_content(stream_, rec, *list_at, attr_length, cluster_bytes()))) {
                if ((entry.type == ATTR_FILE_NAME || entry.type == ATTR_DATA) && entry.holder != static_cast<std::uint64_t>(record_index) &&
                    std::find(holders.begin(), holders.end(), entry.holder) == holders.end() &&
                    holders.size() < MAX_EXTENSION_RECORDS) {
                    holders.push_back(entry.holder);
                }
            }
        } catch (const OsError&) {
            holders.clear();
        }
        extensions.reserve(holders.size());
        for (const std::uint64_t holder : holders) {
            std::optional<Bytes> extension = fetch(holder);
            if (!extension || (le64(*extension, 32) & PARENT_REF_MASK) != static_cast<std::uint64_t>(record_index)) continue;
            extensions.push_back(std::move(*extension));
            const ByteView ext(extensions.back());
            for_each_attribute(ext, [&](std::size_t pos, std::uint32_t type, std::size_t attr_length) {
                return type == ATTR_FILE_NAME || type == ATTR_DATA ? visit(ext, pos, type, attr_length) : true;
            });
        }
    }
    if (runs_unnamed && !later_pieces.empty()) {
        std::sort(later_pieces.begin(), later_pieces.end(), [](const DataPiece& a, const DataPiece& b) { return a.vcn < b.vcn; });
        std::uint64_t covered = 0;
        for (const DataRun& run : runs) covered = saturating_add(covered, run.count);
        for (DataPiece& piece : later_pieces) {
            if (piece.vcn != covered) break;  // a gap or an overlap: what follows cannot be placed
            for (const DataRun& run : piece.runs) covered = saturating_add(covered, run.count);
            runs.insert(runs.end(), piece.runs.begin(), piece.runs.end());
        }
    }

    if (!name || name->empty() ||
        std::find(SKIPPED_NAMES.begin(), SKIPPED_NAMES.end(), *name) != SKIPPED_NAMES.end()) {
        return std::nullopt;
    }

    const bool has_content = !resident_bytes.empty() || !runs.empty() || size > 0;
    FoundFile record = FoundFile::object();
    // One allocation for the 14 keys below and the source path that the scan pipeline adds.
    record.get_ptr<Json::object_t*>()->reserve(15);
    record["filename"] = *name;
    record["path"] = "/" + *name;
    record["size"] = size;
    record["is_dir"] = is_dir;
    record["is_deleted"] = deleted;
    record["health"] = has_content ? "100% Intact" : "Metadata Only";
    record["mft_record"] = record_index;
    record["parent_ref"] = parent;
    record["data_bytes"] = byte_string(resident_bytes.first(std::min(resident_bytes.size(), PREVIEW_BYTES)));
    record["is_resident"] = resident;
    record["data_runs"] = data_runs_to_json(runs);
    record["sectors_per_cluster"] = sectors_per_cluster_;
    record["bytes_per_sector"] = bytes_per_sector_;
    record["recovery_method"] = "NTFS $MFT $FILE_NAME Attribute";
    return record;
}

std::optional<NTFSParser::MftLayout> NTFSParser::mft_layout() {
    const std::int64_t cluster_size = cluster_bytes();
    if (cluster_size <= 0 || mft_record_size_ > MAX_RECORD_BYTES) return std::nullopt;
    const auto record_size = static_cast<std::uint64_t>(mft_record_size_);
    // Record 0 is read where the boot sector puts the MFT; it must describe itself from there.
    const std::uint64_t record_clusters = (record_size + static_cast<std::uint64_t>(cluster_size) - 1) /
                                          static_cast<std::uint64_t>(cluster_size);
    const DataRuns first_clusters{{record_clusters, mft_start_cluster_}};
    std::optional<Bytes> self;
    try {
        self = read_record(RunReader(stream_, first_clusters, cluster_size, record_size), 0, record_size);
    } catch (const OsError&) {
        return std::nullopt;
    }
    if (!self) return std::nullopt;
    const ByteView record(*self);

    std::optional<NonResident> data;
    Bytes list_bytes;
    try {
        for_each_attribute(record, [&](std::size_t pos, std::uint32_t type, std::size_t length) {
            if (is_unnamed_data(record, pos, type) && !data) {
                data = non_resident_at(record, pos, length);
                if (data && data->lowest_vcn != 0) data.reset();
            } else if (type == ATTR_ATTRIBUTE_LIST) {
                list_bytes = attribute_list_content(stream_, record, pos, length, cluster_size);
            }
            return true;
        });
    } catch (const OsError&) {
        return std::nullopt;
    }
    if (!data || data->runs.empty() || data->runs.front().lcn != mft_start_cluster_) return std::nullopt;

    MftLayout layout;
    layout.runs = std::move(data->runs);
    // The runs of the MFT's later pieces live in extension records that the attribute list
    // names, each with the cluster (VCN) where its piece begins.
    const auto covered = [&] {
        std::uint64_t clusters = 0;
        for (const DataRun& run : layout.runs) clusters = saturating_add(clusters, run.count);
        return clusters;
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  // (first VCN, record number)
    for (const ListEntry& entry : list_entries(list_bytes)) {
        if (entry.type == ATTR_DATA && entry.unnamed && entry.vcn > 0 && entry.holder != 0) {
            pieces.emplace_back(entry.vcn, entry.holder);
        }
    }
    std::sort(pieces.begin(), pieces.end());
    for (const auto& [vcn, holder] : pieces) {
        if (vcn != covered()) break;  // a gap or an overlap: the pieces after it cannot be placed
        const RunReader so_far(stream_, layout.runs, cluster_size, run_bytes(covered(), cluster_size));
        std::optional<Bytes> extension;
        try {
            extension = read_record(so_far, holder, record_size);
        } catch (const OsError&) {
            break;
        }
        if (!extension) break;
        std::optional<NonResident> more;
        const ByteView ext(*extension);
        const auto piece_vcn = vcn;  // clang 14 cannot capture a structured binding
        for_each_attribute(ext, [&](std::size_t pos, std::uint32_t type, std::size_t length) {
            if (is_unnamed_data(ext, pos, type)) {
                more = non_resident_at(ext, pos, length);
                if (more && more->lowest_vcn == piece_vcn) return false;
                more.reset();
            }
            return true;
        });
        if (!more || more->runs.empty()) break;
        layout.runs.insert(layout.runs.end(), more->runs.begin(), more->runs.end());
    }

    // The MFT's length: its initialized bytes (the rest reads as zeros), no more than its runs
    // cover, than the volume holds, or than the stream holds.
    std::uint64_t length = data->initialized_size > 0 && data->initialized_size <= data->data_size
                               ? data->initialized_size
                               : data->data_size;
    std::uint64_t within_volume = 0;
    std::uint64_t bound = std::numeric_limits<std::uint64_t>::max();
    if (volume_bytes_ > 0) bound = static_cast<std::uint64_t>(volume_bytes_);
    if (const auto size = stream_size(stream_)) bound = std::min(bound, static_cast<std::uint64_t>(*size));
    // A run that points outside the volume ends the MFT there, one that runs past its end is
    // cut there: a crafted record cannot send the scan anywhere else, nor make it longer than
    // the volume.
    for (const DataRun& run : layout.runs) {
        std::uint64_t bytes = run_bytes(run.count, cluster_size);
        bool last = false;
        if (run.lcn) {
            std::uint64_t at = 0;
            if (*run.lcn <= 0 ||
                __builtin_mul_overflow(static_cast<std::uint64_t>(*run.lcn), static_cast<std::uint64_t>(cluster_size), &at) ||
                at >= bound)
                break;
            last = bytes > bound - at;
            if (last) bytes = bound - at;
        }
        within_volume = saturating_add(within_volume, bytes);
        if (last) break;
    }
    layout.length = std::min({length, within_volume, bound});
    return layout;
}

std::int64_t NTFSParser::scan_runs(const MftLayout& layout, const std::function<void(FoundFile)>& on_record,
                                   std::int64_t max_records) {
    const auto record_size = static_cast<std::uint64_t>(mft_record_size_);
    const RunReader reader(stream_, layout.runs, cluster_bytes(), layout.length);
    const RecordFetch fetch = [&](std::uint64_t number) -> std::optional<Bytes> {
        try {
            return read_record(reader, number, record_size);
        } catch (const OsError&) {
            return std::nullopt;
        }
    };
    const std::uint64_t slots = std::min(layout.length / record_size, static_cast<std::uint64_t>(max_records));
    const std::uint64_t per_read = std::max<std::uint64_t>(1, READ_BATCH_BYTES / record_size);
    std::int64_t delivered = 0;
    for (std::uint64_t index = 0; index < slots;) {
        const std::uint64_t count = std::min(per_read, slots - index);
        Bytes chunk = reader.read(index * record_size, count * record_size);
        for (std::uint64_t k = 0; k < count; ++k, ++index) {
            const std::size_t at = static_cast<std::size_t>(k * record_size);
            if (at + record_size > chunk.size()) return delivered;
            const std::span<std::uint8_t> record(chunk.data() + at, static_cast<std::size_t>(record_size));
            if (auto parsed = parse_record_in_place(record, static_cast<std::int64_t>(index), fetch)) {
                ++delivered;
                on_record(std::move(*parsed));
            }
        }
    }
    return delivered;
}

std::int64_t NTFSParser::scan_stretch(std::int64_t start, const std::function<void(FoundFile)>& on_record,
                                      std::int64_t max_records) {
    try {
        stream_.seek(start);
    } catch (const std::exception&) {
        return 0;
    }
    // Records are read many at a time; a record larger than MAX_RECORD_BYTES is read one at a
    // time, only its first MAX_RECORD_BYTES, and the rest is skipped with a seek.
    const bool oversized = mft_record_size_ > MAX_RECORD_BYTES;
    const std::int64_t taken = oversized ? MAX_RECORD_BYTES : mft_record_size_;
    const std::int64_t per_read = oversized ? 1 : std::max<std::int64_t>(1, READ_BATCH_BYTES / mft_record_size_);
    const std::int64_t gap_slots = std::max<std::int64_t>(1, STRETCH_GAP_BYTES / std::min(mft_record_size_, STRETCH_GAP_BYTES));
    // Extension records are looked up in the same stretch.
    const std::int64_t cluster_size = cluster_bytes();
    const DataRuns stretch{{std::numeric_limits<std::uint64_t>::max(), mft_start_cluster_}};
    const RunReader reader(stream_, stretch, cluster_size, std::numeric_limits<std::uint64_t>::max());
    const RecordFetch fetch = [&](std::uint64_t number) -> std::optional<Bytes> {
        if (oversized || cluster_size <= 0) return std::nullopt;
        try {
            const std::int64_t back = stream_.tell();
            std::optional<Bytes> record = read_record(reader, number, static_cast<std::uint64_t>(mft_record_size_));
            stream_.seek(back);
            return record;
        } catch (const OsError&) {
            return std::nullopt;
        }
    };
    std::int64_t delivered = 0;
    std::int64_t since_last_record = 0;
    std::int64_t index = 0;
    while (index < max_records) {
        const std::int64_t count = std::min(per_read, max_records - index);
        Bytes chunk = stream_.read(count * taken);
        for (std::int64_t k = 0; k < count; ++k, ++index) {
            const auto at = static_cast<std::size_t>(k * taken);
            if (at >= chunk.size() || chunk.size() - at < MIN_RECORD_BYTES) return delivered;
            const std::span<std::uint8_t> record(chunk.data() + at, std::min(static_cast<std::size_t>(taken), chunk.size() - at));
            since_last_record = has_magic(record, 0, "FILE") ? 0 : since_last_record + 1;
            if (since_last_record >= gap_slots) return delivered;
            if (auto parsed = parse_record_in_place(record, index, fetch)) {
                ++delivered;
                on_record(std::move(*parsed));
            }
        }
        if (static_cast<std::int64_t>(chunk.size()) < count * taken) break;
        if (oversized) {
            // Past 64-bit offsets nothing is left to read.
            std::int64_t next = 0;
            if (__builtin_mul_overflow(index, mft_record_size_, &next) || __builtin_add_overflow(next, start, &next)) {
                break;
            }
            stream_.seek(next);
        }
    }
    return delivered;
}

std::int64_t NTFSParser::scan_mft(const std::function<void(FoundFile)>& on_record, std::int64_t max_records) {
    if (!valid_boot_sector_ || mft_start_cluster_ <= 0 || max_records <= 0) return 0;
    const std::int64_t start = mft_byte_offset();
    if (start < 0) return 0;
    if (const std::optional<MftLayout> layout = mft_layout()) return scan_runs(*layout, on_record, max_records);
    return scan_stretch(start, on_record, max_records);
}

std::vector<FoundFile> NTFSParser::scan_mft(std::int64_t max_records) {
    std::vector<FoundFile> found;
    scan_mft([&found](FoundFile record) { found.push_back(std::move(record)); }, max_records);
    return found;
}

namespace detail {

DataRuns _parse_dataruns(ByteView buf) {
    DataRuns runs;
    std::size_t pos = 0;
    std::int64_t lcn = 0;
    while (pos < buf.size()) {
        const std::uint8_t header = buf[pos];
        if (header == 0) break;
        const std::size_t length_width = header & 0x0F;
        const std::size_t offset_width = header >> 4;
        ++pos;
        if (length_width + offset_width > buf.size() - pos) break;
        // Fields wider than 8 bytes never occur on a sound volume and cannot be held in 64 bits.
        if (length_width > 8 || offset_width > 8) break;
        const std::uint64_t count = read_le(buf, pos, length_width);
        pos += length_width;
        if (offset_width == 0) {
            runs.push_back({count, std::nullopt});
            continue;
        }
        std::uint64_t raw = read_le(buf, pos, offset_width);
        pos += offset_width;
        if (offset_width < 8 && (raw >> (8 * offset_width - 1)) != 0) raw |= ~std::uint64_t{0} << (8 * offset_width);
        if (__builtin_add_overflow(lcn, static_cast<std::int64_t>(raw), &lcn)) break;
        runs.push_back({count, lcn});
    }
    return runs;
}

}  // namespace detail

std::uint64_t read_ntfs_file_to(RawStream& stream, const DataRuns& data_runs, std::int64_t sectors_per_cluster,
                                std::int64_t bytes_per_sector, std::int64_t file_size, const ByteSink& sink) {
    if (data_runs.empty() || file_size <= 0 || sectors_per_cluster <= 0 || bytes_per_sector <= 0) return 0;
    const std::int64_t cluster_size = checked_product(sectors_per_cluster, bytes_per_sector);
    if (cluster_size <= 0) return 0;
    // The output never outgrows the source: a run list cannot describe more real bytes than the
    // volume holds, and sparse zeros beyond that size can only come from a corrupt record.
    const std::optional<std::int64_t> source_size = stream_size(stream);
    const auto limit = static_cast<std::uint64_t>(source_size ? std::min(file_size, *source_size) : file_size);
    std::uint64_t sent = 0;
    Bytes zeros;
    for (const auto& run : data_runs) {
        if (sent >= limit) break;
        const std::uint64_t wanted = std::min(run_bytes(run.count, cluster_size), limit - sent);
        if (!run.lcn) {
            zeros.resize(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, READ_BATCH_BYTES)), 0);
            for (std::uint64_t left = wanted; left > 0;) {
                const std::uint64_t piece = std::min<std::uint64_t>(left, zeros.size());
                sink(ByteView(zeros.data(), static_cast<std::size_t>(piece)));
                left -= piece;
            }
            sent += wanted;
            continue;
        }
        std::int64_t offset = 0;
        if (*run.lcn < 0 || __builtin_mul_overflow(*run.lcn, cluster_size, &offset)) break;
        if (source_size && offset >= *source_size) continue;  // nothing there: the next run follows
        const std::uint64_t got = read_range_to(stream, offset, wanted, sink);
        sent += got;
        // Short at the stream's end: the next run follows. Short anywhere else: a read error.
        if (got < wanted && !(source_size && offset + static_cast<std::int64_t>(got) >= *source_size)) break;
    }
    return sent;
}

Bytes read_full_ntfs_file(RawStream& stream, const DataRuns& data_runs, std::int64_t sectors_per_cluster,
                          std::int64_t bytes_per_sector, std::int64_t file_size) {
    Bytes out;
    read_ntfs_file_to(stream, data_runs, sectors_per_cluster, bytes_per_sector, file_size, append_to(out));
    return out;
}

Bytes read_full_ntfs_file(const std::string& source_path, const DataRuns& data_runs, std::int64_t sectors_per_cluster,
                          std::int64_t bytes_per_sector, std::int64_t file_size) {
    if (data_runs.empty()) return {};
    try {
        auto stream = open_raw_stream(source_path);
        return read_full_ntfs_file(*stream, data_runs, sectors_per_cluster, bytes_per_sector, file_size);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace ravlen
