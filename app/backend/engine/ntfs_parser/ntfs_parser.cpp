#include "ntfs_parser/ntfs_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>

#include "common/text.h"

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

}  // namespace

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

std::int64_t NTFSParser::mft_byte_offset() const {
    const std::int64_t cluster_bytes = checked_product(sectors_per_cluster_, bytes_per_sector_);
    return cluster_bytes < 0 ? -1 : checked_product(mft_start_cluster_, cluster_bytes);
}

std::optional<FoundFile> NTFSParser::parse_mft_record(ByteView record_bytes, std::int64_t record_index) const {
    if (record_bytes.size() < MIN_RECORD_BYTES || !has_magic(record_bytes, 0, "FILE")) return std::nullopt;
    Bytes copy(record_bytes.begin(), record_bytes.end());
    return parse_record_in_place(copy, record_index);
}

std::optional<FoundFile> NTFSParser::parse_record_in_place(std::span<std::uint8_t> raw, std::int64_t record_index) const {
    if (raw.size() < MIN_RECORD_BYTES || !has_magic(raw, 0, "FILE")) return std::nullopt;
    apply_fixups(raw);
    const ByteView rec(raw);
    const std::size_t length = rec.size();

    const std::uint16_t flags = le16(rec, 22);
    const bool deleted = (flags & FLAG_IN_USE) == 0;
    const bool is_dir = (flags & FLAG_DIRECTORY) != 0;

    std::optional<std::string> name;
    std::size_t name_length = 0;
    std::int64_t size = 0;
    std::uint64_t parent = 0;
    ByteView resident_bytes;
    DataRuns runs;
    bool resident = true;

    // An attribute whose header fields would lie past the record ends the walk; the record is
    // built from the attributes decoded before it.
    std::size_t pos = le16(rec, 20);
    while (pos + 8 < length) {
        const std::uint32_t type = le32(rec, pos);
        if (type == ATTR_END) break;
        const std::size_t attr_length = le32(rec, pos + 4);
        if (attr_length == 0 || attr_length > length - pos) break;
        const bool non_resident = le8(rec, pos + 8) != 0;

        if (type == ATTR_FILE_NAME) {
            if (!non_resident && !field_fits(pos + 20, 2, length)) break;
            const std::size_t content = non_resident ? pos : pos + le16(rec, pos + 20);
            if (content + FILE_NAME_TEXT_AT <= length) {
                parent = le64(rec, content) & PARENT_REF_MASK;
                const std::size_t units = le8(rec, content + FILE_NAME_LENGTH_AT);
                const std::size_t text_at = content + FILE_NAME_TEXT_AT;
                const std::string text = utf16le_to_utf8(rec.subspan(text_at, std::min(2 * units, length - text_at)));
                const std::size_t text_length = utf8_length(text);
                if (!name || text_length > name_length) {
                    name = text;
                    name_length = text_length;
                }
            }
        } else if (type == ATTR_DATA) {
            if (!non_resident) {
                if (!field_fits(pos + 16, 6, length)) break;
                const std::uint32_t content_length = le32(rec, pos + 16);
                const std::size_t content = std::min(length, pos + le16(rec, pos + 20));
                size = content_length;
                resident_bytes = rec.subspan(content, std::min<std::size_t>(content_length, length - content));
                resident = true;
            } else {
                if (!field_fits(pos + 48, 8, length)) break;
                size = static_cast<std::int64_t>(le64(rec, pos + 48));
                resident = false;
                const std::size_t runs_at = pos + le16(rec, pos + 32);
                const std::size_t attr_end = pos + attr_length;
                runs = runs_at < attr_end ? detail::_parse_dataruns(rec.subspan(runs_at, attr_end - runs_at)) : DataRuns{};
            }
        }
        pos += attr_length;
    }

    if (!name || name->empty() ||
        std::find(SKIPPED_NAMES.begin(), SKIPPED_NAMES.end(), *name) != SKIPPED_NAMES.end()) {
        return std::nullopt;
    }

    const bool has_content = !resident_bytes.empty() || !runs.empty() || size > 0;
    FoundFile record = FoundFile::object();
    record.get_ptr<Json::object_t*>()->reserve(14);  // one allocation for the 14 keys below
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

std::vector<FoundFile> NTFSParser::scan_mft(std::int64_t max_records) {
    std::vector<FoundFile> found;
    if (!valid_boot_sector_ || mft_start_cluster_ <= 0) return found;
    const std::int64_t start = mft_byte_offset();
    if (start < 0) return found;
    try {
        stream_.seek(start);
    } catch (const std::exception&) {
        return found;
    }
    // Records are read many at a time; a record larger than MAX_RECORD_BYTES is read one at a
    // time, only its first MAX_RECORD_BYTES, and the rest is skipped with a seek.
    const bool oversized = mft_record_size_ > MAX_RECORD_BYTES;
    const std::int64_t taken = oversized ? MAX_RECORD_BYTES : mft_record_size_;
    const std::int64_t per_read = oversized ? 1 : std::max<std::int64_t>(1, READ_BATCH_BYTES / mft_record_size_);
    std::int64_t index = 0;
    while (index < max_records) {
        const std::int64_t count = std::min(per_read, max_records - index);
        Bytes chunk = stream_.read(count * taken);
        for (std::int64_t k = 0; k < count; ++k, ++index) {
            const auto at = static_cast<std::size_t>(k * taken);
            if (at >= chunk.size() || chunk.size() - at < MIN_RECORD_BYTES) return found;
            const std::span<std::uint8_t> record(chunk.data() + at, std::min(static_cast<std::size_t>(taken), chunk.size() - at));
            if (auto parsed = parse_record_in_place(record, index)) found.push_back(std::move(*parsed));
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

Bytes read_full_ntfs_file(RawStream& stream, const DataRuns& data_runs, std::int64_t sectors_per_cluster,
                          std::int64_t bytes_per_sector, std::int64_t file_size) {
    Bytes out;
    if (data_runs.empty() || file_size <= 0 || sectors_per_cluster <= 0 || bytes_per_sector <= 0) return out;
    const std::int64_t cluster_size = checked_product(sectors_per_cluster, bytes_per_sector);
    if (cluster_size <= 0) return out;
    // The output never outgrows the source: a run list cannot describe more real bytes than the
    // volume holds, and sparse zeros beyond that size can only come from a corrupt record.
    const std::optional<std::int64_t> source_size = stream_size(stream);
    const std::int64_t limit = source_size ? std::min(file_size, *source_size) : file_size;
    try {
        for (const auto& run : data_runs) {
            const auto gathered = static_cast<std::int64_t>(out.size());
            if (gathered >= limit) break;
            const std::int64_t wanted = limit - gathered;
            std::int64_t run_bytes = 0;
            if (run.count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
                __builtin_mul_overflow(static_cast<std::int64_t>(run.count), cluster_size, &run_bytes)) {
                run_bytes = std::numeric_limits<std::int64_t>::max();
            }
            run_bytes = std::min(run_bytes, wanted);
            if (!run.lcn) {
                out.resize(out.size() + static_cast<std::size_t>(run_bytes), 0);
                continue;
            }
            std::int64_t offset = 0;
            if (*run.lcn < 0 || __builtin_mul_overflow(*run.lcn, cluster_size, &offset)) break;
            if (source_size && offset >= *source_size) continue;  // nothing there: the next run follows
            stream.seek(offset);
            const Bytes part = read_up_to(stream, run_bytes);
            out.insert(out.end(), part.begin(), part.end());
        }
    } catch (const std::exception&) {
        // A failing read keeps what was gathered before it.
    }
    if (static_cast<std::int64_t>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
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
