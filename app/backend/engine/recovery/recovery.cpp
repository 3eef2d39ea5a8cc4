#include "recovery/recovery.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "core/errors.h"
#include "core/text.h"
#include "platform/user_paths.h"
#include "platform/utf8_path.h"
#include "exfat_parser/exfat_parser.h"
#include "fat_parser/fat_parser.h"
#include "io/raw_stream.h"
#include "ntfs_parser/ntfs_parser.h"

namespace ravlen {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view FALLBACK_NAME = "recovered_file";
// Longest output name in bytes before the numbered and note suffixes are added; file systems
// take at most 255 bytes, and a long name in a non-Latin script easily passes that in UTF-8.
constexpr std::size_t MAX_NAME_BYTES = 200;
constexpr std::size_t COPY_PIECE = 1 << 20;

// Where fetched content goes, piece by piece: at most a megabyte at a time from every source,
// whatever the file's size, so memory stays flat during a recovery.
class ContentSink {
public:
    virtual ~ContentSink() = default;
    virtual void write(ByteView piece) = 0;
};

class MemorySink final : public ContentSink {
public:
    void write(ByteView piece) override { bytes.insert(bytes.end(), piece.begin(), piece.end()); }
    Bytes bytes;
};

std::int64_t int_member(const FoundFile& record, const char* key, std::int64_t fallback) {
    const auto it = record.find(key);
    return it == record.end() ? fallback : it->get<std::int64_t>();
}

std::string string_member(const FoundFile& record, const char* key, const std::string& fallback) {
    const auto it = record.find(key);
    return it == record.end() ? fallback : it->get<std::string>();
}

// What a source gave.
struct Fetched {
    std::uint64_t bytes = 0;  // bytes written to the sink
    bool live = false;        // the live file itself: its own measure of completeness
    bool failed = false;      // a read error cut it short
};

// The live file at `real_path`, copied in pieces so that a file of any size costs one piece of
// memory. Nothing when it cannot be opened (missing, not a regular file), so the next source is
// tried; a read error half-way keeps what was copied and says so.
std::optional<Fetched> copy_live_file(const std::string& real_path, ContentSink& sink) {
    std::error_code ec;
    // Only regular files: a named pipe or device met by a folder walk would block or never end.
    if (real_path.empty()) return std::nullopt;
    const fs::path path = path_from_utf8(real_path);
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const UniqueFile in(open_file(path, "rb"));
    if (!in) return std::nullopt;
    Bytes piece(COPY_PIECE);
    Fetched fetched{0, true, false};
    for (;;) {
        const std::size_t n = std::fread(piece.data(), 1, piece.size(), in.get());
        if (n > 0) {
            sink.write(ByteView(piece.data(), n));
            fetched.bytes += n;
        }
        if (n < piece.size()) break;
    }
    if (std::ferror(in.get())) {
        if (fetched.bytes == 0) return std::nullopt;  // nothing read: the next source may do better
        fetched.failed = true;
    }
    return fetched;
}

// Bytes `sink` passes on, counted.
ByteSink counting(ContentSink& sink, std::uint64_t& count) {
    return [&sink, &count](ByteView piece) {
        sink.write(piece);
        count += piece.size();
    };
}

// The record's named source (`source_path`) read the one way its keys choose, straight into
// `sink`. Nothing when that way gave no bytes and the preview is to be tried.
std::optional<Fetched> source_content(const FoundFile& record, ContentSink& sink) {
    const std::string source = string_member(record, "source_path", "");
    if (source.empty()) return std::nullopt;
    const std::int64_t size = int_member(record, "size", 0);
    const auto runs = record.find("data_runs");
    const bool has_cluster = record.contains("start_cluster");
    const std::int64_t start_cluster = int_member(record, "start_cluster", 0);
    const bool ntfs = runs != record.end() && runs->is_array() && !runs->empty();
    const bool exfat = !ntfs && string_member(record, "fs_type", "") == "exfat" && start_cluster >= 2;
    const bool fat = !ntfs && !exfat && has_cluster && start_cluster >= 2;
    // A FAT or exFAT record below cluster 2 names no data: its byte_offset of 0 would read the
    // boot sector, so such a record goes on to its preview.
    const bool range = !ntfs && !exfat && !fat && !has_cluster && record.contains("byte_offset") && size > 0;
    if (!ntfs && !exfat && !fat && !range) return std::nullopt;

    std::unique_ptr<RawStream> stream;
    try {
        stream = open_raw_stream(source);
    } catch (const std::exception&) {
        return std::nullopt;  // unreadable source: the preview
    }
    // A partition's record counts its clusters and offsets from the partition's start.
    std::unique_ptr<RawStream> volume_view;
    if (const std::int64_t volume_offset = int_member(record, "volume_offset", 0); volume_offset > 0) {
        volume_view = std::make_unique<OffsetRawStream>(*stream, volume_offset);
    }
    RawStream& reader = volume_view ? *volume_view : *stream;
    Fetched fetched;
    const ByteSink into = counting(sink, fetched.bytes);
    if (ntfs) {
        read_ntfs_file_to(reader, data_runs_from_json(*runs), int_member(record, "sectors_per_cluster", 8),
                          int_member(record, "bytes_per_sector", 512), size, into);
    } else if (exfat) {
        read_exfat_file_to(reader, static_cast<std::uint64_t>(start_cluster), size, record.value("no_fat_chain", false),
                           into);
    } else if (fat) {
        read_fat_file_to(reader, static_cast<std::uint64_t>(start_cluster), size, into);
    } else {
        // A raw range gives what the source holds of it, even nothing; it never reaches past the
        // source's end, whatever size the record claims.
        const std::int64_t offset = int_member(record, "byte_offset", 0);
        const std::optional<std::int64_t> source_size = stream_size(reader);
        std::uint64_t wanted = static_cast<std::uint64_t>(size);
        if (source_size) wanted = offset >= *source_size ? 0 : std::min(wanted, static_cast<std::uint64_t>(*source_size - offset));
        read_range_to(reader, offset, wanted, into);
        if (wanted > 0 && fetched.bytes == 0) return std::nullopt;  // unreadable from its start: the preview
        fetched.failed = fetched.bytes < wanted;
        return fetched;
    }
    if (fetched.bytes == 0) return std::nullopt;
    return fetched;
}

// Every source in order into `sink`: the live file, the named source, the preview.
Fetched fetch_full_content(const FoundFile& record, ContentSink& sink) {
    if (const auto live = copy_live_file(string_member(record, "real_path", ""), sink)) return *live;
    if (const auto from_source = source_content(record, sink)) return *from_source;
    const ByteView preview = bytes_of(record);
    if (!preview.empty()) sink.write(preview);
    return {preview.size(), false, false};
}

// A file whose record says it is empty: no bytes to fetch, and nothing missing.
bool is_empty_file(const FoundFile& record) {
    const auto size = record.find("size");
    return !record.value("is_dir", false) && size != record.end() && size->is_number() && size->get<std::int64_t>() == 0;
}

// A new file in the destination, created on the first piece under a name given out by `names`.
// Creation is exclusive, so a file that appeared since the name was chosen is never replaced.
// An unfinished file (an exception on the way) is removed.
class NewFileSink final : public ContentSink {
public:
    NewFileSink(const fs::path& dir, detail::OutputNames& names, std::string base_name)
        : dir_(dir), names_(names), base_name_(std::move(base_name)) {}
    ~NewFileSink() override {
        if (file_) {
            file_.reset();
            std::error_code ec;
            fs::remove(file_path(), ec);
        }
    }

    void write(ByteView piece) override {
        if (!file_) open();
        if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file_.get()) != piece.size()) {
            throw_os_error(errno, path_to_utf8(file_path()));
        }
        written_ += piece.size();
    }

    void finish() {
        if (!file_) return;
        std::FILE* f = file_.release();
        if (std::fclose(f) != 0) throw_os_error(errno, path_to_utf8(file_path()));
    }

    const std::string& name() const { return name_; }
    std::uint64_t written() const { return written_; }

private:
    fs::path file_path() const { return dir_ / path_from_utf8(name_); }

    void open() {
        if (name_.empty()) name_ = names_._dedup(base_name_);
        for (;;) {
            const fs::path path = file_path();
            file_.reset(detail::open_new_file(path));
            if (file_) return;
            if (errno != EEXIST) throw_os_error(errno, path_to_utf8(path));
            name_ = names_._dedup(base_name_);  // appeared meanwhile: the next free name
        }
    }

    fs::path dir_;
    detail::OutputNames& names_;
    std::string base_name_;
    std::string name_;
    UniqueFile file_;
    std::uint64_t written_ = 0;
};

void write_note(const fs::path& dir, detail::OutputNames& names, const std::string& name, const std::string& text) {
    NewFileSink note(dir, names, name);
    note.write(to_bytes(text));
    note.finish();
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The folder whose disk a destination lands on: the destination itself when it exists, else its
// nearest existing ancestor, else the working directory.
std::string existing_folder_of(const std::string& output_dir) {
    if (is_dir(path_from_utf8(output_dir))) return output_dir;
    std::error_code ec;
    fs::path p = fs::absolute(path_from_utf8(output_dir), ec);
    if (ec) return ".";
    while (p.has_relative_path()) {
        p = p.parent_path();
        if (is_dir(p)) return path_to_utf8(p);
    }
    return is_dir(p) ? path_to_utf8(p) : ".";
}

}  // namespace

namespace detail {

std::string _safe_output_name(std::string_view raw_name) {
    std::string name(raw_name);
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    std::string kept;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 32 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) continue;
        kept += c;
    }
    const std::size_t first = kept.find_first_not_of(". ");
    if (first == std::string::npos) return std::string(FALLBACK_NAME);
    kept = kept.substr(first, kept.find_last_not_of(". ") - first + 1);
    if (kept.size() > MAX_NAME_BYTES) {
        // Keep a short extension and cut the stem on a character boundary.
        const std::size_t dot = kept.rfind('.');
        const std::string ext = (dot != std::string::npos && kept.size() - dot <= 16) ? kept.substr(dot) : "";
        std::size_t cut = MAX_NAME_BYTES - ext.size();
        while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
        // A stem of continuation bytes only has no boundary to cut on and comes out empty.
        kept = (cut == 0 ? std::string(FALLBACK_NAME) : kept.substr(0, cut)) + ext;
    }
    return kept;
}

bool OutputNames::used(const std::string& name) const {
    if (used_names_.count(name) != 0) return true;
    std::error_code ec;
    return fs::exists(fs::symlink_status(output_dir_ / path_from_utf8(name), ec));
}

std::string OutputNames::_dedup(const std::string& name) {
    std::string chosen = name;
    if (used(chosen)) {
        const std::size_t dot = name.rfind('.');
        const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
        const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
        for (int i = 2;; ++i) {
            chosen = stem + " (" + std::to_string(i) + ")" + ext;
            if (!used(chosen)) break;
        }
    }
    used_names_.insert(chosen);
    return chosen;
}

std::string failure_note(const FoundFile& record) {
    const auto size = record.find("size");
    std::string size_text = "0";
    if (size != record.end()) size_text = size->is_string() ? size->get<std::string>() : size->dump();
    return "Ravlen Recovery could not recover the original bytes for this entry.\n"
           "Filename: " + record.at("filename").get<std::string>() + "\n" +
           "Path: " + record.at("path").get<std::string>() + "\n" +
           "Reported size: " + size_text + " bytes\n" +
           "Health: " + string_member(record, "health", "Unknown") + "\n";
}

std::string partial_note(const FoundFile& record, std::uint64_t recovered_bytes) {
    return "Ravlen Recovery could recover only part of the original bytes for this entry.\n"
           "Filename: " + record.at("filename").get<std::string>() + "\n" +
           "Path: " + record.at("path").get<std::string>() + "\n" +
           "Reported size: " + std::to_string(int_member(record, "size", 0)) + " bytes\n" +
           "Recovered: " + std::to_string(recovered_bytes) + " bytes; the rest could not be read\n" +
           "Health: " + string_member(record, "health", "Unknown") + "\n";
}

}  // namespace detail

Bytes resolve_full_content(const FoundFile& record) {
    MemorySink sink;
    fetch_full_content(record, sink);
    return std::move(sink.bytes);
}

bool is_unsafe_output_dir(const std::string& output_dir, const std::string& source_path) {
    if (source_path.empty()) return false;
    std::error_code ec;
    const auto status = fs::status(path_from_utf8(source_path), ec);
    if (fs::is_directory(status) || fs::is_regular_file(status)) return false;
    const std::string source_id = detail::_whole_disk_id(source_path);
    if (source_id.empty()) return false;
    const std::string dest_id = detail::_whole_disk_id(existing_folder_of(output_dir));
    return !dest_id.empty() && source_id == dest_id;
}

std::string recovery_output_dir(std::string_view custom_path, std::int64_t now_seconds) {
    const std::string custom(trim(custom_path));
    if (custom.empty()) {
        return path_to_utf8(home_directory() / "Desktop") + static_cast<char>(fs::path::preferred_separator) +
               std::string(RECOVERED_FOLDER_PREFIX) + std::to_string(now_seconds);
    }
    if (custom == "~") return path_to_utf8(home_directory());
    if (custom.rfind("~/", 0) == 0) return path_to_utf8(home_directory()) + custom.substr(1);
    return custom;
}

std::string RecoveryTally::summary() const {
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) about " " + std::string at -O3.
    std::string text = "Successfully recovered ";
    text += std::to_string(recovered_count - stub_count - partial_count);
    text += " of ";
    text += std::to_string(recovered_count);
    text += " files!";
    if (stub_count != 0) {
        text += ' ';
        text += std::to_string(stub_count);
        text += " could not be recovered \xE2\x80\x94 see the matching .RECOVERY_FAILED.txt note(s).";
    }
    if (partial_count != 0) {
        text += ' ';
        text += std::to_string(partial_count);
        text += " came back only in part \xE2\x80\x94 see the matching .RECOVERY_PARTIAL.txt note(s).";
    }
    return text;
}

RecoveryTally recover_records(const std::vector<FoundFile>& records, const fs::path& output_dir) {
    RecoveryTally tally;
    detail::OutputNames names(output_dir);
    for (const FoundFile& record : records) {
        const std::string safe = detail::_safe_output_name(record.at("filename").get<std::string>());
        NewFileSink file(output_dir, names, safe);
        const Fetched fetched = fetch_full_content(record, file);
        if (fetched.bytes > 0 || (!fetched.failed && (fetched.live || is_empty_file(record)))) {
            if (fetched.bytes == 0) file.write({});  // an empty file comes back empty
            file.finish();
            // A source that gave fewer bytes than the record's size (a chain cut short, a range
            // past the source's end, a read error, only the preview left) gave part of the file:
            // kept, and said so. A live file is its own measure, unless a read error cut it.
            const std::int64_t size = record.contains("size") && record["size"].is_number() ? int_member(record, "size", 0) : 0;
            if (fetched.failed || (!fetched.live && size > 0 && file.written() < static_cast<std::uint64_t>(size))) {
                write_note(output_dir, names, file.name() + std::string(PARTIAL_NOTE_SUFFIX),
                           detail::partial_note(record, file.written()));
                ++tally.partial_count;
            }
        } else {
            write_note(output_dir, names, safe + std::string(FAILURE_NOTE_SUFFIX), detail::failure_note(record));
            ++tally.stub_count;
        }
        ++tally.recovered_count;
    }
    return tally;
}

}  // namespace ravlen
