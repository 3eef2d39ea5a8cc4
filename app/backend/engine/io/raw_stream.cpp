#include <algorithm>
#include <exception>

#include "io/raw_stream.h"

namespace ravlen {

Bytes read_up_to(RawStream& stream, std::int64_t n, std::int64_t piece) {
    Bytes out;
    if (piece <= 0) piece = 4 << 20;
    while (n > 0) {
        const std::int64_t want = std::min(n, piece);
        Bytes part = stream.read(want);
        const bool short_piece = static_cast<std::int64_t>(part.size()) < want;
        // The first piece is taken as it is: a copy of every byte would double the cost of a
        // read that fits one piece, which is nearly every read.
        if (out.empty()) out = std::move(part);
        else out.insert(out.end(), part.begin(), part.end());
        if (short_piece) break;
        n -= want;
    }
    return out;
}

bool is_volume_path(std::string_view path) { return path.substr(0, 4) == "\\\\.\\"; }

std::optional<std::int64_t> stream_size(RawStream& stream) {
    try {
        return stream.seek(0, 2);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace ravlen
