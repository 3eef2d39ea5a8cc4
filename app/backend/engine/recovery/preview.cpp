/*
 * Turns a file name or a run of bytes into what a viewer shows: a coarse preview kind, a media
 * type and a text hex dump. The two name lookups ignore case but work independently, one by a few
 * fixed endings and the other by a sorted table, so they can disagree: movie.mp4 has the kind text
 * but the type video/mp4. Both dumps come from one line writer and differ in padding. The
 * placeholder text is the one thing kept between calls.
 */
#include "recovery/preview.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "core/text.h"

namespace ravlen {
namespace {

// The size test must come first: with a suffix longer than the text the unsigned subtraction would
// wrap and substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// One dump line; `pad_hex` pads the hex column to 48 characters so the character columns of a
// short last line stay under the others.
void append_dump_line(std::string& out, std::size_t offset, ByteView line, bool pad_hex) {
    // Holds the longer of the two formats: 8 digits, colon, space and terminator take 11
    // characters.
    char field[16];
    std::snprintf(field, sizeof field, "%08zX: ", offset);
    out += field;
    std::string hex;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (i > 0) hex += ' ';
        std::snprintf(field, sizeof field, "%02X", line[i]);
        hex += field;
    }
    // A full line has 16 pairs and 15 gaps, 47 characters, so padding adds a space even there.
    if (pad_hex && hex.size() < 48) hex.resize(48, ' ');
    out += hex;
    out += "  ";
    // Line feeds and bytes above 126 become dots too, so the dump stays ASCII and its line feeds
    // only separate lines.
    for (const std::uint8_t b : line) out += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
}

// Common media types by lower-case extension, sorted for binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 61> MEDIA_TYPES = {{
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"wav", "audio/x-wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"zip", "application/zip"},
}};

}  // namespace

std::string preview_type(std::string_view filename) {
    const std::string name = to_lower(filename);
    const auto any_end = [&](std::initializer_list<std::string_view> endings) {
        return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return ends_with(name, e); });
    };
    // The endings include the dot, so a file named just mp3 falls through to text.
    if (any_end({".mp3", ".wav", ".flac", ".m4a", ".ogg"})) return "audio";
    if (any_end({".jpg", ".jpeg", ".png", ".gif", ".bmp"})) return "image";
    if (any_end({".pdf", ".doc", ".docx", ".zip"})) return "document";
    return "text";
}

std::string hex_dump(ByteView bytes) {
    const std::size_t shown = std::min(bytes.size(), HEX_DUMP_BYTES);
    std::string out;
    // Twenty bytes give a line at offset 0 and one of 4 bytes at 16; empty input skips the loop
    // and gives an empty string.
    for (std::size_t offset = 0; offset < shown; offset += 16) {
        if (offset > 0) out += '\n';
        append_dump_line(out, offset, bytes.subspan(offset, std::min<std::size_t>(16, shown - offset)), true);
    }
    return out;
}

const std::string& hex_dump_placeholder() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::string text = [] {
        const Bytes banner = to_bytes("Vorlanthias Recovery Engine V1.0");
        std::string out;
        // The banner needs at least 16 characters for this split; its 32 fill two lines exactly.
        append_dump_line(out, 0, ByteView(banner).first(16), false);
        out += '\n';
        append_dump_line(out, 16, ByteView(banner).subspan(16), false);
        return out;
    }();
    return text;
}

std::string media_type(std::string_view filename) {
    // The binary search below relies on this order. An array size larger than the number of rows
    // fails here as well, since the empty rows left at the end sort before zip.
    static_assert(std::is_sorted(MEDIA_TYPES.begin(), MEDIA_TYPES.end()));
    const std::size_t dot = filename.rfind('.');
    // Without this return, npos + 1 would wrap to 0 and a file named just mp3 would count as
    // having that extension.
    if (dot == std::string_view::npos) return "application/octet-stream";
    const std::string ext = to_lower(filename.substr(dot + 1));
    const auto it = std::lower_bound(MEDIA_TYPES.begin(), MEDIA_TYPES.end(), std::string_view(ext),
                                     [](const auto& row, std::string_view key) { return row.first < key; });
    // lower_bound gives the first key not less than the extension, so equality must still be
    // checked: the empty extension of "trailing." lands on 3gp.
    if (it == MEDIA_TYPES.end() || it->first != ext) return "application/octet-stream";
    return std::string(it->second);
}

}  // namespace ravlen
