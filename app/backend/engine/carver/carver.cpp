#include "carver/carver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "carver/header_search.h"
#include "common/text.h"

namespace ravlen {
namespace {

constexpr std::size_t ROWS = SIGNATURES.size();
constexpr std::uint64_t FIXED_WINDOW = 65536;
constexpr std::size_t RECORD_BYTES = 4096;
// Bytes an open carve keeps from the end of what it has collected: enough to find a footer split
// by a chunk boundary, to read a box header or a ZIP end record that straddles one.
constexpr std::size_t RECENT_BYTES = 64;
// The carried tail: what a header split by a chunk boundary needs.
constexpr std::size_t CARRY_LEN = MAX_HEADER_LEN - 1;
// A ZIP end-of-central-directory record: 22 bytes, its comment length at offset 20.
constexpr std::uint64_t ZIP_END_RECORD = 22;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

ByteView view_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

bool same_bytes(ByteView data, std::size_t pos, std::string_view expected) {
    return pos <= data.size() && data.size() - pos >= expected.size() &&
           std::memcmp(data.data() + pos, expected.data(), expected.size()) == 0;
}

// a + b <= limit, without overflow.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) { return a <= limit && b <= limit - a; }

// The form a RIFF row requires in the four bytes 8 to 11 after its header's first byte.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> RIFF_FORM_BY_EXT = {{{"wav", "WAVE"}, {"avi", "AVI "}}};

std::string_view riff_form(const Signature& row) {
    for (const auto& [ext, form] : RIFF_FORM_BY_EXT)
        if (row.ext == ext) return form;
    return {};
}

// Brands of an "ftyp" box that belong to the MOV and M4A rows, not to the MP4 row.
constexpr std::array<std::string_view, 2> MP4_EXCLUDED_BRANDS = {"qt  ", "M4A "};

bool is_mp4_row(const Signature& row) { return row.ext == "mp4"; }

bool excluded_mp4_brand(ByteView brand) {
    return std::any_of(MP4_EXCLUDED_BRANDS.begin(), MP4_EXCLUDED_BRANDS.end(),
                       [&](std::string_view excluded) { return same_bytes(brand, 0, excluded); });
}

using SizeReader = std::optional<std::uint64_t> (*)(ByteView);

struct SizeRule {
    SizeReader read = nullptr;
    std::size_t needs = 0;  // bytes from the header's first byte that the reader looks at
};

constexpr std::array<std::pair<std::string_view, SizeRule>, 5> SIZE_PARSER_BY_EXT = {{
    {"wav", {detail::_riff_declared_size, 8}},
    {"avi", {detail::_riff_declared_size, 8}},
    {"bmp", {detail::_bmp_declared_size, 6}},
    {"db", {detail::_sqlite_declared_size, 32}},
    {"7z", {detail::_7z_declared_size, 32}},
}};

SizeRule size_rule(const Signature& row) {
    for (const auto& [ext, rule] : SIZE_PARSER_BY_EXT)
        if (row.ext == ext) return rule;
    return {};
}

// The box types accepted at the top level of an MP4, MOV or M4A file.
constexpr std::array<std::string_view, 18> ISOBMFF_BOX_TYPES = {
    "emsg", "free", "mdat", "meta", "mfra", "moof", "moov", "pdin", "pnot",
    "prft", "sidx", "skip", "ssix", "styp", "udta", "uuid", "wide", "ftyp",
};

// The box reader with one more answer: a 64-bit box size that is cut off by the end of the bytes
// at hand. The box walk waits for more bytes then instead of ending the file there, so that
// where a chunk boundary falls never changes where a file ends.
struct BoxSize {
    enum Kind : std::uint8_t { none, size, need_more } kind = none;
    std::uint64_t value = 0;
};

BoxSize read_box(ByteView data, std::uint64_t pos) {
    if (pos > data.size() || data.size() - pos < 8) return {};
    const ByteView box = data.subspan(pos);
    const std::uint64_t size = be32(box, 0);
    const std::string_view type(reinterpret_cast<const char*>(box.data() + 4), 4);
    if (std::find(ISOBMFF_BOX_TYPES.begin(), ISOBMFF_BOX_TYPES.end(), type) == ISOBMFF_BOX_TYPES.end()) return {};
    if (size == 1) {
        if (box.size() < 16) return {BoxSize::need_more, 0};
        const std::uint64_t large = (std::uint64_t{be32(box, 8)} << 32) | be32(box, 12);
        return large >= 16 ? BoxSize{BoxSize::size, large} : BoxSize{};
    }
    return size >= 8 ? BoxSize{BoxSize::size, size} : BoxSize{};
}

// Where a ZIP carve ends once its end-of-central-directory signature is found at `sig`: after the
// 22-byte record and its comment, but no further than `cap_end` (the row's maximum size) and never
// before the signature's end. Nothing while the comment length is still beyond `avail_end`.
// `comment_length` reads the two bytes at sig + 20.
template <class ReadComment>
std::optional<std::uint64_t> zip_end(std::uint64_t sig, std::uint64_t avail_end, std::uint64_t cap_end, ReadComment comment_length) {
    const std::uint64_t sig_end = sig + 4;
    if (cap_end <= sig_end) return sig_end;
    if (sig + ZIP_END_RECORD > avail_end) {
        if (cap_end <= avail_end) return cap_end;
        return std::nullopt;
    }
    return std::min(sig + ZIP_END_RECORD + comment_length(sig), cap_end);
}

// The search buffer: the carried tail followed by the chunk, without copying the chunk. Code that
// needs it contiguous from a position inside the tail gets a joined copy, made at most once per
// chunk (only a header that straddles the boundary needs it).
class SearchBuffer {
public:
    SearchBuffer(ByteView carry, ByteView chunk, std::uint64_t base, Bytes& joined)
        : carry_(carry), chunk_(chunk), base_(base), joined_(joined) {}

    std::size_t size() const { return carry_.size() + chunk_.size(); }
    std::size_t tail() const { return carry_.size(); }
    std::uint64_t base() const { return base_; }
    ByteView carry() const { return carry_; }
    ByteView chunk() const { return chunk_; }

    ByteView from(std::size_t pos) {
        if (pos >= carry_.size()) return chunk_.subspan(pos - carry_.size());
        if (!joined_ready_) {
            joined_.assign(carry_.begin(), carry_.end());
            joined_.insert(joined_.end(), chunk_.begin(), chunk_.end());
            joined_ready_ = true;
        }
        return ByteView(joined_).subspan(pos);
    }

    std::uint8_t at(std::size_t pos) const { return pos < carry_.size() ? carry_[pos] : chunk_[pos - carry_.size()]; }

private:
    ByteView carry_;
    ByteView chunk_;
    std::uint64_t base_;
    Bytes& joined_;
    bool joined_ready_ = false;
};

// The bytes an open carve can see while it takes a piece of a new chunk: the few it kept from the
// end of what it had, then the piece. Positions count from the carved file's first byte.
struct CarveView {
    ByteView recent;
    std::uint64_t recent_start;
    ByteView piece;
    std::uint64_t piece_start;

    std::uint64_t end() const { return piece_start + piece.size(); }

    // Copies [pos, pos + n) into out; false when part of it is not at hand.
    bool copy(std::uint64_t pos, std::size_t n, std::uint8_t* out) const {
        if (pos < recent_start || pos > end() || end() - pos < n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t at = pos + i;
            out[i] = at >= piece_start ? piece[at - piece_start] : recent[at - recent_start];
        }
        return true;
    }

    // First occurrence of `needle` starting at or after `from` (which lies within the recent bytes
    // or the piece), as a carve position.
    std::optional<std::uint64_t> find(ByteView needle, std::uint64_t from) const {
        from = std::max(from, recent_start);
        if (from < piece_start) {
            // Occurrences that begin before the piece: search the recent bytes joined with the
            // piece's first bytes.
            std::array<std::uint8_t, RECENT_BYTES * 2> edge{};
            const std::size_t before = static_cast<std::size_t>(piece_start - from);
            const std::size_t after = std::min(piece.size(), needle.size() - 1);
            copy(from, before, edge.data());
            std::copy(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(after), edge.begin() + before);
            const std::size_t hit = find_bytes(ByteView(edge.data(), before + after), needle);
            if (hit != NOT_FOUND && hit < before) return from + hit;
            from = piece_start;
        }
        const std::size_t hit = find_bytes(piece, needle, static_cast<std::size_t>(from - piece_start));
        if (hit == NOT_FOUND) return std::nullopt;
        return piece_start + hit;
    }
};

}  // namespace

namespace detail {

std::optional<std::uint64_t> _riff_declared_size(ByteView data) {
    if (data.size() < 8) return std::nullopt;
    const std::uint64_t n = le32(data, 4);
    if (n == 0) return std::nullopt;
    return n + 8;
}

std::optional<std::uint64_t> _bmp_declared_size(ByteView data) {
    if (data.size() < 6) return std::nullopt;
    const std::uint64_t n = le32(data, 2);
    if (n <= 14) return std::nullopt;
    return n;
}

std::optional<std::uint64_t> _sqlite_declared_size(ByteView data) {
    if (data.size() < 32) return std::nullopt;
    std::uint64_t page = (std::uint64_t{data[16]} << 8) | data[17];
    if (page == 1) page = 65536;
    if (page < 512 || (page & (page - 1)) != 0) return std::nullopt;
    const std::uint64_t pages = be32(data, 28);
    if (pages == 0) return std::nullopt;
    return page * pages;
}

std::optional<std::uint64_t> _7z_declared_size(ByteView data) {
    if (data.size() < 32) return std::nullopt;
    const std::uint64_t offset = le64(data, 12);
    const std::uint64_t size = le64(data, 20);
    // A sum past 64 bits is simply too large: report it as the largest length, which no row allows.
    const std::uint64_t total = fits(32, offset, U64_MAX) && fits(32 + offset, size, U64_MAX) ? 32 + offset + size : U64_MAX;
    if (total <= 32) return std::nullopt;
    return total;
}

std::optional<std::uint64_t> _isobmff_next_box_size(ByteView data, std::uint64_t pos) {
    const BoxSize box = read_box(data, pos);
    if (box.kind != BoxSize::size) return std::nullopt;
    return box.value;
}

FoundFile carved_record(const Signature& row, std::uint64_t start_offset, ByteView first_bytes, std::uint64_t size,
                        const CarveScore& score, const std::string& source_path) {
    const std::string category(row.category);
    std::string filename = "Carved_" + category + "_" + hex_upper(start_offset) + "." + std::string(row.ext);
    FoundFile record = FoundFile::object();
    record["filename"] = filename;
    record["path"] = "/Carved/" + category + "/" + filename;
    record["size"] = size;
    record["is_dir"] = false;
    record["is_deleted"] = true;
    record["health"] = std::string(score.label);
    record["confidence"] = score.score;
    record["byte_offset"] = start_offset;
    record["source_path"] = source_path;
    record["data_bytes"] = byte_string(first_bytes.first(std::min(first_bytes.size(), RECORD_BYTES)));
    record["category"] = category;
    record["recovery_method"] = "Sector Carver (" + std::string(row.type_name) + ")";
    return record;
}

}  // namespace detail

namespace {

enum class CarveKind : std::uint8_t { footer, sized, boxes };

struct OpenCarve {
    std::size_t row;
    std::uint64_t start;             // absolute offset of the file's first byte
    CarveKind kind;
    std::uint64_t length = 0;        // bytes collected so far
    std::uint64_t target = 0;        // sized: the file's length; boxes: where the next box starts
    bool zip_end_seen = false;       // a ZIP end record was found at zip_end_at; its comment length is not in yet
    std::uint64_t zip_end_at = 0;
    bool close_next = false;         // boxes: the box at target is known to overrun the maximum size
    Bytes head;                      // the first RECORD_BYTES bytes
    Bytes recent;                    // the last RECENT_BYTES bytes collected
    CarvedFileScorer scorer;
    std::uint64_t scored;            // the scorer has seen the bytes from the header offset up to here

    OpenCarve(std::size_t r, std::uint64_t s, CarveKind k)
        : row(r), start(s), kind(k),
          scorer(SIGNATURES[r].ext, view_of(SIGNATURES[r].header)), scored(SIGNATURES[r].header_offset) {}

    bool has_target() const { return kind != CarveKind::footer; }
    // How far the scorer may already read: never past the end the record can have.
    std::uint64_t score_bound() const { return has_target() ? std::min(length, target) : length; }
};

// Shows the scorer the carve's bytes up to `upto` that it has not seen, taken from `view`.
void feed_scorer(OpenCarve& c, const CarveView& view, std::uint64_t upto) {
    if (upto <= c.scored) return;
    const std::uint64_t from = std::max(c.scored, view.recent_start);
    if (from < view.piece_start) {
        const std::uint64_t to = std::min(upto, view.piece_start);
        if (to > from) c.scorer.append(view.recent.subspan(from - view.recent_start, to - from));
    }
    const std::uint64_t lo = std::max(from, view.piece_start);
    const std::uint64_t hi = std::min(upto, view.end());
    if (hi > lo) c.scorer.append(view.piece.subspan(lo - view.piece_start, hi - lo));
    c.scored = upto;
}

// The record of a carve that ends at `end` (a carve position).
FoundFile emit_open(OpenCarve& c, std::uint64_t end, bool truncated, const CarveView& view, const std::string& source) {
    feed_scorer(c, view, end);
    const ByteView first(c.head.data(), std::min<std::uint64_t>(c.head.size(), end));
    return detail::carved_record(SIGNATURES[c.row], c.start, first, end, c.scorer.score(!truncated), source);
}

}  // namespace

struct Carver::State {
    Bytes carry;
    std::uint64_t carry_base = 0;       // absolute offset of carry[0]
    std::vector<OpenCarve> pending;     // in the order opened
    std::array<bool, ROWS> row_open{};
    // Headers whose deciding bytes (RIFF form, MP4 brand, declared size, a 64-bit first box) lay
    // past the end of the search buffer; they are judged again with the next chunk.
    std::array<std::vector<std::uint64_t>, ROWS> deferred;
    // Scratch kept between calls so their capacity is reused.
    Bytes previous_carry;
    std::array<std::vector<std::size_t>, ROWS> matches;
    Bytes joined;

    void feed_open_carves(ByteView chunk, const std::string& source, std::vector<FoundFile>& out);
    void find_new_headers(SearchBuffer& buf, const std::string& source, bool at_end, std::vector<FoundFile>& out);
    void judge_row(std::size_t r, SearchBuffer& buf, const std::vector<std::size_t>& positions,
                   const std::vector<std::uint64_t>& judge_again, const std::string& source, bool at_end,
                   std::vector<FoundFile>& out);
    void open_carve(OpenCarve carve, ByteView bytes);
    void keep_tail(SearchBuffer& buf);
};

// Phase A: every open carve takes as much of the chunk as fits under its cap and checks whether
// its end has come.
void Carver::State::feed_open_carves(ByteView chunk, const std::string& source, std::vector<FoundFile>& out) {
    if (pending.empty()) return;
    std::vector<OpenCarve> still_open;
    still_open.reserve(pending.size());
    for (auto& c : pending) {
        const Signature& row = SIGNATURES[c.row];
        const std::uint64_t cap = c.kind == CarveKind::sized ? c.target : row.max_size;
        const std::uint64_t prev = c.length;
        const std::uint64_t take = prev < cap ? std::min<std::uint64_t>(chunk.size(), cap - prev) : 0;
        const ByteView piece = chunk.first(static_cast<std::size_t>(take));
        const std::uint64_t now = prev + take;
        if (c.head.size() < RECORD_BYTES) {
            const std::size_t n = std::min(piece.size(), RECORD_BYTES - c.head.size());
            c.head.insert(c.head.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        }
        const CarveView view{c.recent, prev - c.recent.size(), piece, prev};

        std::optional<std::uint64_t> end;
        bool truncated = false;
        auto zip_comment = [&](std::uint64_t sig) {
            std::array<std::uint8_t, 2> len{};
            view.copy(sig + 20, 2, len.data());
            return std::uint64_t{len[0]} | (std::uint64_t{len[1]} << 8);
        };
        auto zip_found = [&](std::uint64_t sig) {
            const auto e = zip_end(sig, now, row.max_size, zip_comment);
            if (!e) {
                c.zip_end_seen = true;
                c.zip_end_at = sig;
            } else if (*e <= now) {
                end = *e;
            } else {
                c.kind = CarveKind::sized;
                c.target = *e;
            }
        };

        switch (c.kind) {
        case CarveKind::sized:
            if (now >= c.target) end = c.target;
            break;
        case CarveKind::boxes: {
            if (c.close_next) {
                end = c.target;
                break;
            }
            while (fits(c.target, 8, now)) {
                std::array<std::uint8_t, 16> hdr{};
                const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(16, now - c.target));
                if (!view.copy(c.target, have, hdr.data())) break;
                const BoxSize box = read_box(ByteView(hdr.data(), have), 0);
                if (box.kind == BoxSize::need_more) break;
                if (box.kind == BoxSize::none || !fits(c.target, box.value, row.max_size)) {
                    end = c.target;
                    break;
                }
                c.target += box.value;
            }
            if (!end && now >= row.max_size) {
                end = std::min(c.target, now);
                truncated = true;
            }
            break;
        }
        case CarveKind::footer:
            if (c.zip_end_seen) {
                zip_found(c.zip_end_at);
                break;
            }
            {
                const ByteView footer = view_of(row.footer);
                const std::uint64_t from = prev >= footer.size() - 1 ? prev - (footer.size() - 1) : 0;
                const auto f = view.find(footer, from);
                if (f && row.ext == "zip") {
                    zip_found(*f);
                } else if (f) {
                    end = *f + footer.size();
                } else if (now >= row.max_size) {
                    end = now;
                    truncated = true;
                }
            }
            break;
        }

        if (end) {
            out.push_back(emit_open(c, *end, truncated, view, source));
            row_open[c.row] = false;
            continue;
        }
        // Still open: bring the scorer up to what it may see, then keep the last bytes.
        c.length = now;
        feed_scorer(c, view, c.score_bound());
        if (piece.size() >= RECENT_BYTES) {
            c.recent.assign(piece.end() - RECENT_BYTES, piece.end());
        } else {
            c.recent.insert(c.recent.end(), piece.begin(), piece.end());
            if (c.recent.size() > RECENT_BYTES) c.recent.erase(c.recent.begin(), c.recent.end() - RECENT_BYTES);
        }
        still_open.push_back(std::move(c));
    }
    pending = std::move(still_open);
}

// Opens a carve holding `bytes` (the file from its first byte to the end of the search buffer).
void Carver::State::open_carve(OpenCarve c, ByteView bytes) {
    c.length = bytes.size();
    c.head.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), RECORD_BYTES)));
    c.recent.assign(bytes.end() - static_cast<std::ptrdiff_t>(std::min(bytes.size(), RECENT_BYTES)), bytes.end());
    const std::uint64_t bound = c.score_bound();
    if (bound > c.scored) {
        c.scorer.append(bytes.subspan(c.scored, bound - c.scored));
        c.scored = bound;
    }
    row_open[c.row] = true;
    pending.push_back(std::move(c));
}

// Judges the headers of one row found at `positions` in the search buffer. With `at_end` the
// buffer is the last of the source, and missing bytes are judged as missing.
void Carver::State::judge_row(std::size_t r, SearchBuffer& buf, const std::vector<std::size_t>& positions,
                              const std::vector<std::uint64_t>& judge_again, const std::string& source, bool at_end,
                              std::vector<FoundFile>& out) {
    const Signature& row = SIGNATURES[r];
    const ByteView header = view_of(row.header);
    const ByteView footer = view_of(row.footer);
    const std::string_view form = riff_form(row);
    const SizeRule sizes = size_rule(row);
    const std::size_t n = buf.size();
    const std::uint64_t max = row.max_size;

    // The next footer at or after a position; headers come in rising order, so one answer serves
    // every header up to the footer it found (no rescans for files inside files).
    std::size_t footer_from = NOT_FOUND;
    std::size_t footer_at = NOT_FOUND;
    auto next_footer = [&](std::size_t from) {
        if (footer_from != NOT_FOUND && from >= footer_from && (footer_at == NOT_FOUND || from <= footer_at)) return footer_at;
        footer_from = from;
        if (from >= buf.tail()) {
            const std::size_t hit = find_bytes(buf.chunk(), footer, from - buf.tail());
            footer_at = hit == NOT_FOUND ? NOT_FOUND : hit + buf.tail();
        } else {
            footer_at = find_bytes(buf.from(0), footer, from);
        }
        return footer_at;
    };
    auto emit = [&](std::size_t start, std::uint64_t end, bool truncated) {
        const ByteView file = buf.from(start).first(static_cast<std::size_t>(end - start));
        const CarveScore score = score_carved_file(row.ext, header, file.subspan(row.header_offset), !truncated);
        out.push_back(detail::carved_record(row, buf.base() + start, file, file.size(), score, source));
    };
    auto fixed_window = [&](std::size_t start) { emit(start, std::min<std::uint64_t>(start + FIXED_WINDOW, n), true); };
    auto defer = [&](std::size_t pos) { deferred[r].push_back(buf.base() + pos); };

    std::size_t search_pos = 0;
    for (const std::size_t p : positions) {
        if (p < search_pos) continue;
        search_pos = p + header.size();
        if (p + header.size() <= buf.tail() &&
            std::find(judge_again.begin(), judge_again.end(), buf.base() + p) == judge_again.end()) {
            continue;  // judged with the previous chunk
        }
        if (!form.empty()) {
            if (p + 12 > n) {
                if (!at_end) defer(p);
                continue;
            }
            if (buf.at(p + 8) != form[0] || buf.at(p + 9) != form[1] || buf.at(p + 10) != form[2] || buf.at(p + 11) != form[3]) continue;
        }
        if (p < row.header_offset) continue;
        const std::size_t start = p - row.header_offset;
        if (is_mp4_row(row)) {
            if (p + 8 > n) {
                if (!at_end) {
                    defer(p);
                    continue;
                }
            } else {
                const std::array<std::uint8_t, 4> brand = {buf.at(p + 4), buf.at(p + 5), buf.at(p + 6), buf.at(p + 7)};
                if (excluded_mp4_brand(brand)) continue;
            }
        }

        switch (row.end_rule) {
        case EndRule::footer: {
            const std::size_t f = next_footer(p + header.size());
            if (f != NOT_FOUND && f - start <= max) {
                if (row.ext != "zip") {
                    emit(start, f + footer.size(), false);
                    continue;
                }
                const ByteView bytes = buf.from(start);
                auto comment = [&](std::uint64_t sig) { return std::uint64_t{le16(bytes, sig + 20)}; };
                const auto e = zip_end(f - start, n - start, max, comment);
                if (e && *e <= n - start) {
                    emit(start, start + *e, false);
                    continue;
                }
                OpenCarve c(r, buf.base() + start, e ? CarveKind::sized : CarveKind::footer);
                if (e) c.target = *e;
                c.zip_end_seen = !e;
                c.zip_end_at = f - start;
                open_carve(std::move(c), bytes);
                return;
            }
            open_carve(OpenCarve(r, buf.base() + start, CarveKind::footer), buf.from(start));
            return;
        }
        case EndRule::box_walk: {
            const ByteView bytes = buf.from(start);
            BoxSize first = read_box(bytes, 0);
            if (first.kind == BoxSize::need_more) {
                if (!at_end) {
                    defer(p);
                    continue;
                }
                first.kind = BoxSize::none;
            }
            if (first.kind == BoxSize::none) {
                fixed_window(start);
                continue;
            }
            std::uint64_t walked = first.value;
            enum { want_bytes, no_box, overrun } stop = want_bytes;
            while (fits(walked, 8, bytes.size())) {
                const BoxSize box = read_box(bytes, walked);
                if (box.kind == BoxSize::need_more && !at_end) break;
                if (box.kind != BoxSize::size) {
                    stop = no_box;
                    break;
                }
                if (!fits(walked, box.value, max)) {
                    stop = overrun;
                    break;
                }
                walked += box.value;
            }
            if (stop == no_box) {
                emit(start, start + walked, false);
                continue;
            }
            OpenCarve c(r, buf.base() + start, CarveKind::boxes);
            c.target = walked;
            c.close_next = stop == overrun;
            open_carve(std::move(c), bytes);
            return;
        }
        case EndRule::declared_size: {
            const ByteView bytes = buf.from(p);
            if (bytes.size() < sizes.needs && !at_end) {
                defer(p);
                continue;
            }
            const auto declared = sizes.read(bytes);
            if (!declared || *declared == 0 || *declared > max) {
                fixed_window(start);
                continue;
            }
            if (*declared <= n - start) {
                emit(start, start + *declared, false);
                continue;
            }
            OpenCarve c(r, buf.base() + start, CarveKind::sized);
            c.target = *declared;
            open_carve(std::move(c), buf.from(start));
            return;
        }
        case EndRule::fixed_window:
            fixed_window(start);
            continue;
        }
    }
}

// Phase B: every row in table order, skipping rows with an open carve.
void Carver::State::find_new_headers(SearchBuffer& buf, const std::string& source, bool at_end, std::vector<FoundFile>& out) {
    for (auto& m : matches) m.clear();
    collect_header_matches(buf.carry(), buf.chunk(), matches);
    for (std::size_t r = 0; r < ROWS; ++r) {
        std::vector<std::uint64_t> again;
        again.swap(deferred[r]);
        if (row_open[r]) continue;
        judge_row(r, buf, matches[r], again, source, at_end, out);
    }
}

// Phase C: the carried tail is the last bytes of the search buffer, reaching back far enough to
// hold every header that waits for its deciding bytes.
void Carver::State::keep_tail(SearchBuffer& buf) {
    const std::size_t n = buf.size();
    std::size_t keep = std::min(n, CARRY_LEN);
    for (std::size_t r = 0; r < ROWS; ++r) {
        for (const std::uint64_t pos : deferred[r]) {
            const std::uint64_t start = pos - SIGNATURES[r].header_offset;
            keep = std::max<std::size_t>(keep, static_cast<std::size_t>(buf.base() + n - start));
        }
    }
    carry.resize(keep);
    for (std::size_t i = 0; i < keep; ++i) carry[i] = buf.at(n - keep + i);
    carry_base = buf.base() + (n - keep);
}

Carver::Carver() : state_(std::make_unique<State>()) {}
Carver::~Carver() = default;
Carver::Carver(Carver&&) noexcept = default;
Carver& Carver::operator=(Carver&&) noexcept = default;

std::vector<FoundFile> Carver::carve_chunk(ByteView chunk, std::uint64_t chunk_offset, const std::string& source_path) {
    State& s = *state_;
    std::vector<FoundFile> out;
    s.feed_open_carves(chunk, source_path, out);
    s.carry.swap(s.previous_carry);
    const Bytes& carry = s.previous_carry;
    SearchBuffer buf(carry, chunk, chunk_offset - carry.size(), s.joined);
    s.find_new_headers(buf, source_path, false, out);
    s.keep_tail(buf);
    return out;
}

std::vector<FoundFile> Carver::finalize(const std::string& source_path) {
    State& s = *state_;
    std::vector<FoundFile> out;
    auto close_all = [&] {
        for (auto& c : s.pending) {
            const bool complete = c.has_target() && c.length >= c.target;
            const std::uint64_t end = complete ? c.target : c.length;
            const CarveView view{c.recent, c.length - c.recent.size(), {}, c.length};
            out.push_back(emit_open(c, end, !complete, view, source_path));
        }
        s.pending.clear();
        s.row_open.fill(false);
    };
    close_all();

    // Headers in the last bytes of the source that waited for more bytes are judged on what there is.
    bool waiting = false;
    for (const auto& d : s.deferred) waiting = waiting || !d.empty();
    if (waiting) {
        SearchBuffer buf({}, s.carry, s.carry_base, s.joined);
        for (std::size_t r = 0; r < ROWS; ++r) {
            std::vector<std::size_t> positions;
            for (const std::uint64_t pos : s.deferred[r]) positions.push_back(static_cast<std::size_t>(pos - s.carry_base));
            std::vector<std::uint64_t> again;
            again.swap(s.deferred[r]);
            s.judge_row(r, buf, positions, again, source_path, true, out);
        }
        close_all();
    }
    return out;
}

void Carver::reset() { state_ = std::make_unique<State>(); }

std::size_t Carver::open_carves() const { return state_->pending.size(); }

}  // namespace ravlen
