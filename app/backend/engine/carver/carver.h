#pragma once
// Signature carver: finds files in raw bytes by their headers, decides where each ends (its
// footer, a length its header declares, a walk over its top-level boxes, or a fixed window) and
// turns each into a found-file record scored by the structural checks of `validation`.
//
// The source arrives as consecutive chunks. Between chunks the carver keeps a short carried tail
// (so a header split by a chunk boundary is still found) and the open carves, which go on
// collecting their file's end in later chunks. An open carve keeps only what its record and its
// score need (the first bytes, a few bytes near its end and the scorer's summary), never the
// whole file, so a stray header cannot make the carver hold hundreds of MiB.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/found_file.h"
#include "validation/validation.h"

namespace ravlen {

// How a row decides where its file ends.
enum class EndRule : std::uint8_t {
    footer,         // the first footer after the header
    declared_size,  // a length in the header; a fixed window when none is usable
    box_walk,       // the top-level boxes of an ISO media file; a fixed window when the first is not a box
    fixed_window,   // at most 65536 bytes, always counted as truncated
};

struct Signature {
    std::string_view type_name;  // shown in recovery_method
    std::string_view ext;        // file names; selects the validator and the row's special rules
    std::string_view category;
    std::string_view header;     // raw bytes
    std::uint32_t header_offset; // where the header stands inside the file
    std::string_view footer;     // raw bytes; empty when the row has none
    std::uint64_t max_size;
    EndRule end_rule;
};

namespace detail {
// A string literal as raw bytes, embedded zero bytes included.
template <std::size_t N>
consteval std::string_view raw(const char (&text)[N]) {
    return {text, N - 1};
}
inline constexpr std::uint64_t MIB = 1024 * 1024;
}  // namespace detail

// The search order is the table order, and it fixes the order of results.
inline constexpr std::array<Signature, 23> SIGNATURES = {{
    // type name                               ext     category     header                                   off footer                                max size             end rule
    {"MP3 Audio",                              "mp3",  "Audio",     detail::raw("ID3"),                       0, {},                                   30 * detail::MIB,    EndRule::fixed_window},
    {"WAV Audio",                              "wav",  "Audio",     detail::raw("RIFF"),                      0, {},                                   100 * detail::MIB,   EndRule::declared_size},
    {"FLAC Audio",                             "flac", "Audio",     detail::raw("fLaC"),                      0, {},                                   100 * detail::MIB,   EndRule::fixed_window},
    {"M4A Audio",                              "m4a",  "Audio",     detail::raw("ftypM4A"),                   4, {},                                   50 * detail::MIB,    EndRule::box_walk},
    {"OGG Audio",                              "ogg",  "Audio",     detail::raw("OggS"),                      0, {},                                   50 * detail::MIB,    EndRule::fixed_window},
    {"JPEG Image",                             "jpg",  "Images",    detail::raw("\xFF\xD8\xFF"),              0, detail::raw("\xFF\xD9"),              35 * detail::MIB,    EndRule::footer},
    {"PNG Image",                              "png",  "Images",    detail::raw("\x89PNG\r\n\x1A\n"),         0, detail::raw("IEND\xAE\x42\x60\x82"),  50 * detail::MIB,    EndRule::footer},
    {"GIF Image",                              "gif",  "Images",    detail::raw("GIF89a"),                    0, detail::raw("\x00\x3B"),              20 * detail::MIB,    EndRule::footer},
    {"GIF Image",                              "gif",  "Images",    detail::raw("GIF87a"),                    0, detail::raw("\x00\x3B"),              20 * detail::MIB,    EndRule::footer},
    {"BMP Image",                              "bmp",  "Images",    detail::raw("BM"),                        0, {},                                   50 * detail::MIB,    EndRule::declared_size},
    {"TIFF Image / Camera RAW Container",      "tiff", "Images",    detail::raw("II*\x00"),                   0, {},                                   200 * detail::MIB,   EndRule::fixed_window},
    {"TIFF Image / Camera RAW Container",      "tiff", "Images",    detail::raw("MM\x00*"),                   0, {},                                   200 * detail::MIB,   EndRule::fixed_window},
    {"Photoshop Document",                     "psd",  "Images",    detail::raw("8BPS"),                      0, {},                                   200 * detail::MIB,   EndRule::fixed_window},
    {"PDF Document",                           "pdf",  "Documents", detail::raw("%PDF-"),                     0, detail::raw("%%EOF"),                 100 * detail::MIB,   EndRule::footer},
    {"Rich Text Document",                     "rtf",  "Documents", detail::raw("{\\rtf1"),                   0, {},                                   50 * detail::MIB,    EndRule::fixed_window},
    {"HTML Document",                          "html", "Documents", detail::raw("<!DOCTYPE html"),            0, detail::raw("</html>"),               20 * detail::MIB,    EndRule::footer},
    {"ZIP / DOCX / XLSX",                      "zip",  "Archives",  detail::raw("PK\x03\x04"),                0, detail::raw("PK\x05\x06"),            150 * detail::MIB,   EndRule::footer},
    {"RAR Archive",                            "rar",  "Archives",  detail::raw("Rar!\x1A\x07"),              0, {},                                   500 * detail::MIB,   EndRule::fixed_window},
    {"7-Zip Archive",                          "7z",   "Archives",  detail::raw("7z\xBC\xAF\x27\x1C"),        0, {},                                   500 * detail::MIB,   EndRule::declared_size},
    {"MP4 Video",                              "mp4",  "Videos",    detail::raw("ftyp"),                      4, {},                                   1000 * detail::MIB,  EndRule::box_walk},
    {"MOV Video",                              "mov",  "Videos",    detail::raw("ftypqt  "),                  4, {},                                   1000 * detail::MIB,  EndRule::box_walk},
    {"AVI Video",                              "avi",  "Videos",    detail::raw("RIFF"),                      0, {},                                   500 * detail::MIB,   EndRule::declared_size},
    {"SQLite Database",                        "db",   "Databases", detail::raw("SQLite format 3\x00"),       0, {},                                   200 * detail::MIB,   EndRule::declared_size},
}};

namespace detail {
constexpr std::size_t max_header_offset() {
    std::size_t m = 0;
    for (const auto& row : SIGNATURES) m = row.header_offset > m ? row.header_offset : m;
    return m;
}
constexpr std::size_t max_header_len() {
    std::size_t m = 0;
    for (const auto& row : SIGNATURES) m = row.header.size() > m ? row.header.size() : m;
    return m + max_header_offset();
}
}  // namespace detail

inline constexpr std::size_t MAX_HEADER_OFFSET = detail::max_header_offset();
inline constexpr std::size_t MAX_HEADER_LEN = detail::max_header_len();
static_assert(MAX_HEADER_OFFSET == 4);
static_assert(MAX_HEADER_LEN == 20, "the longest header (SQLite, 16 bytes) plus the largest header offset");

class Carver {
public:
    Carver();
    ~Carver();
    Carver(Carver&&) noexcept;
    Carver& operator=(Carver&&) noexcept;

    // The records completed by this chunk: those of open carves first (in the order they were
    // opened), then new headers by row in table order, each row's by position. `chunk_offset` is
    // the chunk's absolute offset; chunks must follow each other without gaps or overlaps.
    std::vector<FoundFile> carve_chunk(ByteView chunk, std::uint64_t chunk_offset, const std::string& source_path);

    // A record for every carve still open (and for a header near the very end of the source that
    // was waiting for bytes to decide); afterwards nothing is open. Called once after the last chunk.
    std::vector<FoundFile> finalize(const std::string& source_path);

    // Back to the empty state.
    void reset();

    std::size_t open_carves() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

namespace detail {

// Declared-size readers: each takes the bytes from the header's first byte on and gives the
// file's total length, or nothing when the bytes are too few or the length is unusable.
std::optional<std::uint64_t> _riff_declared_size(ByteView data);
std::optional<std::uint64_t> _bmp_declared_size(ByteView data);
std::optional<std::uint64_t> _sqlite_declared_size(ByteView data);
std::optional<std::uint64_t> _7z_declared_size(ByteView data);

// The size of the ISO media box at `pos`, or nothing when there is no valid box there.
std::optional<std::uint64_t> _isobmff_next_box_size(ByteView data, std::uint64_t pos);

// The record of one carved file: `first_bytes` are its first bytes (at most 4096 are kept).
FoundFile carved_record(const Signature& row, std::uint64_t start_offset, ByteView first_bytes, std::uint64_t size,
                        const CarveScore& score, const std::string& source_path);

}  // namespace detail

}  // namespace ravlen
