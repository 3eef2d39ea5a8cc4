#pragma once
// Signature carver: finds files in raw bytes by their headers, decides where each ends by walking
// the file's own structure (see walkers.h) and turns each into a found-file record scored by the
// structural checks of `validation`. A candidate whose structure fails at its first steps is not
// reported, and headers inside a file whose structure holds (a thumbnail in a photo, a JPEG in a
// PDF, the members of a ZIP) are not reported on their own.
//
// The source arrives as consecutive chunks. Between chunks the carver keeps a short carried tail
// (so a header split by a chunk boundary is still found) and the open carves, which go on
// walking their file's structure in later chunks. An open carve keeps only what its record and its
// score need (the first bytes, the bytes its walk may still end within and the scorer's summary),
// never the whole file, so a stray header cannot make the carver hold hundreds of MiB. Results do
// not depend on where chunk boundaries fall.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "carver/walkers.h"
#include "core/found_file.h"
#include "validation/validation.h"

namespace ravlen {

struct Signature {
    std::string_view type_name;  // shown in recovery_method
    std::string_view ext;        // file names; selects the validator
    std::string_view category;
    std::string_view header;     // raw bytes
    std::uint32_t header_offset; // where the header stands inside the file
    std::uint64_t max_size;
    WalkKind walk;               // the structure walk that finds the file's end
    std::string_view riff_form;  // RIFF rows: the form bytes 8 to 11 must hold
    std::string_view excluded_brands;  // ISO media rows: ftyp brand beginnings, comma-separated, that other rows' headers name
};

namespace detail {
// A string literal as raw bytes, embedded zero bytes included.
template <std::size_t N>
consteval std::string_view raw(const char (&text)[N]) {
    return {text, N - 1};
}
inline constexpr std::uint64_t MIB = 1024 * 1024;
}  // namespace detail

// The search order is the table order; among headers of one file start it fixes the order of results.
inline constexpr std::array<Signature, 23> SIGNATURES = {{
    // type name                               ext     category     header                                   off max size             walk                  RIFF form  excluded brands
    {"MP3 Audio",                              "mp3",  "Audio",     detail::raw("ID3"),                       0, 30 * detail::MIB,    WalkKind::mp3,        {},        {}},
    {"WAV Audio",                              "wav",  "Audio",     detail::raw("RIFF"),                      0, 100 * detail::MIB,   WalkKind::riff,       "WAVE",    {}},
    {"FLAC Audio",                             "flac", "Audio",     detail::raw("fLaC"),                      0, 100 * detail::MIB,   WalkKind::flac,       {},        {}},
    {"M4A Audio",                              "m4a",  "Audio",     detail::raw("ftypM4A"),                   4, 50 * detail::MIB,    WalkKind::mp4,        {},        {}},
    {"OGG Audio",                              "ogg",  "Audio",     detail::raw("OggS"),                      0, 50 * detail::MIB,    WalkKind::ogg,        {},        {}},
    {"JPEG Image",                             "jpg",  "Images",    detail::raw("\xFF\xD8\xFF"),              0, 35 * detail::MIB,    WalkKind::jpeg,       {},        {}},
    {"PNG Image",                              "png",  "Images",    detail::raw("\x89PNG\r\n\x1A\n"),         0, 50 * detail::MIB,    WalkKind::png,        {},        {}},
    {"GIF Image",                              "gif",  "Images",    detail::raw("GIF89a"),                    0, 20 * detail::MIB,    WalkKind::gif,        {},        {}},
    {"GIF Image",                              "gif",  "Images",    detail::raw("GIF87a"),                    0, 20 * detail::MIB,    WalkKind::gif,        {},        {}},
    {"BMP Image",                              "bmp",  "Images",    detail::raw("BM"),                        0, 50 * detail::MIB,    WalkKind::bmp,        {},        {}},
    {"TIFF Image / Camera RAW Container",      "tiff", "Images",    detail::raw("II*\x00"),                   0, 200 * detail::MIB,   WalkKind::tiff,       {},        {}},
    {"TIFF Image / Camera RAW Container",      "tiff", "Images",    detail::raw("MM\x00*"),                   0, 200 * detail::MIB,   WalkKind::tiff,       {},        {}},
    {"Photoshop Document",                     "psd",  "Images",    detail::raw("8BPS"),                      0, 200 * detail::MIB,   WalkKind::psd,        {},        {}},
    {"PDF Document",                           "pdf",  "Documents", detail::raw("%PDF-"),                     0, 100 * detail::MIB,   WalkKind::pdf,        {},        {}},
    {"Rich Text Document",                     "rtf",  "Documents", detail::raw("{\\rtf1"),                   0, 50 * detail::MIB,    WalkKind::rtf,        {},        {}},
    {"HTML Document",                          "html", "Documents", detail::raw("<!DOCTYPE html"),            0, 20 * detail::MIB,    WalkKind::html,       {},        {}},
    {"ZIP / DOCX / XLSX",                      "zip",  "Archives",  detail::raw("PK\x03\x04"),                0, 150 * detail::MIB,   WalkKind::zip,        {},        {}},
    {"RAR Archive",                            "rar",  "Archives",  detail::raw("Rar!\x1A\x07"),              0, 500 * detail::MIB,   WalkKind::rar,        {},        {}},
    {"7-Zip Archive",                          "7z",   "Archives",  detail::raw("7z\xBC\xAF\x27\x1C"),        0, 500 * detail::MIB,   WalkKind::seven_zip,  {},        {}},
    {"MP4 Video",                              "mp4",  "Videos",    detail::raw("ftyp"),                      4, 1000 * detail::MIB,  WalkKind::mp4,        {},        "qt  ,M4A"},
    {"MOV Video",                              "mov",  "Videos",    detail::raw("ftypqt  "),                  4, 1000 * detail::MIB,  WalkKind::mp4,        {},        {}},
    {"AVI Video",                              "avi",  "Videos",    detail::raw("RIFF"),                      0, 500 * detail::MIB,   WalkKind::riff,       "AVI ",    {}},
    {"SQLite Database",                        "db",   "Databases", detail::raw("SQLite format 3\x00"),       0, 200 * detail::MIB,   WalkKind::sqlite,     {},        {}},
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
    // opened), then those of new headers by position. `chunk_offset` is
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

// Files on a disk begin at sector boundaries, while files embedded in another (a thumbnail, a
// member, a stream) begin anywhere in it: a header at a sector boundary inside another file is
// taken for a file of its own (the other is likely a leftover whose declared length runs over
// newer files) and is never hidden.
inline constexpr std::uint64_t SECTOR = 512;

// What one judged header came to, as far as it hides other headers: a file confirmed at
// `confirmed_at` hides every header of another row from there to its end; a file hides the
// headers of its own row up to its end, and a rejected candidate up to where it was rejected.
struct CarveSpan {
    std::size_t row = 0;
    std::uint64_t start = 0;
    std::uint64_t confirmed_at = WalkDriver::NONE;  // absolute; NONE when never confirmed
    std::uint64_t end = 0;                          // absolute; the decision's end for a rejected one
    bool rejected = false;
};

CarveSpan span_of(std::size_t row, std::uint64_t start, const WalkDriver& walk);
bool hides(const CarveSpan& span, std::size_t row, std::uint64_t start);

// A walker for the files of a row.
std::unique_ptr<Walker> walker_for(std::size_t row);

// The record of one carved file: `first_bytes` are its first bytes (at most 4096 are kept).
// `kind_ext`/`kind_category` name a kind the content gave in place of the row's.
FoundFile carved_record(const Signature& row, std::uint64_t start_offset, ByteView first_bytes, std::uint64_t size,
                        const CarveScore& score, const std::string& source_path, std::string_view kind_ext = {},
                        std::string_view kind_category = {});

}  // namespace detail

}  // namespace ravlen
