#include "carver/carver.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "carver/header_search.h"
#include "core/text.h"

namespace ravlen {
namespace {

constexpr std::size_t ROWS = SIGNATURES.size();
constexpr std::size_t RECORD_BYTES = 4096;
// The carried tail: what a header split by a chunk boundary needs.
constexpr std::size_t CARRY_LEN = MAX_HEADER_LEN - 1;

ByteView view_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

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

}  // namespace

namespace detail {

std::unique_ptr<Walker> walker_for(std::size_t row) {
    const Signature& s = SIGNATURES[row];
    // An ISO media row whose header goes on past "ftyp" owns the brands beginning with the rest.
    const std::string_view own_brand = s.walk == WalkKind::mp4 ? s.header.substr(std::min<std::size_t>(4, s.header.size())) : "";
    return make_walker(s.walk, WalkOptions{s.riff_form, s.excluded_brands, own_brand}, s.max_size);
}

CarveSpan span_of(std::size_t row, std::uint64_t start, const WalkDriver& walk) {
    CarveSpan span;
    span.row = row;
    span.start = start;
    if (walk.confirmed()) span.confirmed_at = start + walk.confirmed_at();
    span.rejected = walk.verdict().state == WalkVerdict::rejected;
    span.end = start + (span.rejected ? walk.verdict().decided_at : walk.verdict().end);
    return span;
}

bool hides(const CarveSpan& span, std::size_t row, std::uint64_t start) {
    if (start <= span.start || start >= span.end) return false;
    if (start % SECTOR == 0) return false;
    if (span.row == row) return true;
    return !span.rejected && span.confirmed_at <= start;
}

FoundFile carved_record(const Signature& row, std::uint64_t start_offset, ByteView first_bytes, std::uint64_t size,
                        const CarveScore& score, const std::string& source_path, std::string_view kind_ext,
                        std::string_view kind_category) {
    const std::string category(kind_category.empty() ? row.category : kind_category);
    const std::string ext(kind_ext.empty() ? row.ext : kind_ext);
    std::string filename = "Carved_" + category + "_" + hex_upper(start_offset) + "." + ext;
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

// A file whose end has not come yet: its walk, its first bytes for the record, and the bytes its
// score has not taken because the file may still end within them.
struct OpenCarve {
    std::size_t row;
    std::uint64_t start;  // absolute offset of the file's first byte
    WalkDriver walk;
    Bytes head;
    Bytes held;               // the file's bytes from held_from to walk.seen()
    std::uint64_t held_from = 0;
    CarvedFileScorer scorer;

    OpenCarve(std::size_t r, std::uint64_t s)
        : row(r), start(s), walk(detail::walker_for(r), SIGNATURES[r].max_size),
          scorer(SIGNATURES[r].ext, view_of(SIGNATURES[r].header)) {}

    bool open() const { return walk.verdict().state == WalkVerdict::open; }

    // The next bytes of the file: walked, kept for the record, scored as far as the end allows.
    void absorb(ByteView piece) {
        const std::uint64_t before = walk.seen();
        walk.feed(piece);
        piece = piece.first(static_cast<std::size_t>(walk.seen() - before));
        if (head.size() < RECORD_BYTES) {
            const std::size_t n = std::min(piece.size(), RECORD_BYTES - head.size());
            head.insert(head.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        }
        if (walk.verdict().state == WalkVerdict::rejected) return;
        const std::uint64_t bound = std::max(held_from, open() ? walk.committed() : walk.verdict().end);
        const std::uint64_t skip = SIGNATURES[row].header_offset;
        auto score = [&](ByteView bytes, std::uint64_t at) {  // bytes at file position `at`
            const std::uint64_t lo = std::max(at, skip);
            const std::uint64_t hi = std::min<std::uint64_t>(at + bytes.size(), bound);
            if (hi > lo) scorer.append(bytes.subspan(static_cast<std::size_t>(lo - at), static_cast<std::size_t>(hi - lo)));
        };
        score(held, held_from);
        score(piece, before);
        if (bound >= before) {
            held.assign(piece.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(bound - before, piece.size())), piece.end());
        } else {
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(bound - held_from));
            held.insert(held.end(), piece.begin(), piece.end());
        }
        held_from = bound;
    }

    FoundFile record(const std::string& source) const {
        const WalkVerdict& v = walk.verdict();
        const ByteView first(head.data(), static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), v.end)));
        return detail::carved_record(SIGNATURES[row], start, first, v.end, scorer.score(!v.truncated), source, walk.kind_ext(),
                                     walk.kind_category());
    }
};

enum class Judgement : std::uint8_t { judge, hidden, wait };

}  // namespace

struct Carver::State {
    Bytes carry;
    std::uint64_t carry_base = 0;       // absolute offset of carry[0]
    std::vector<OpenCarve> pending;     // in the order opened; at most one per row
    std::vector<detail::CarveSpan> closed;  // closed carves that may still hide headers to come
    // Headers that wait for an open carve to decide whether it ends before them; judged again
    // with the next chunk.
    std::array<std::vector<std::uint64_t>, ROWS> deferred;
    // Scratch kept between calls so their capacity is reused.
    Bytes previous_carry;
    std::array<std::vector<std::size_t>, ROWS> matches;
    Bytes joined;

    void close(OpenCarve& c, const std::string& source, std::vector<FoundFile>& out);
    void feed_open_carves(ByteView chunk, const std::string& source, std::vector<FoundFile>& out);
    Judgement judgement(std::size_t r, std::uint64_t start) const;
    void find_new_headers(SearchBuffer& buf, const std::string& source, bool at_end, std::vector<FoundFile>& out);
    void keep_tail(SearchBuffer& buf);
};

void Carver::State::close(OpenCarve& c, const std::string& source, std::vector<FoundFile>& out) {
    closed.push_back(detail::span_of(c.row, c.start, c.walk));
    if (c.walk.verdict().state == WalkVerdict::ended) out.push_back(c.record(source));
}

// Phase A: every open carve walks on through the chunk.
void Carver::State::feed_open_carves(ByteView chunk, const std::string& source, std::vector<FoundFile>& out) {
    if (pending.empty()) return;
    std::vector<OpenCarve> still_open;
    for (auto& c : pending) {
        c.absorb(chunk);
        if (c.open()) {
            still_open.push_back(std::move(c));
        } else {
            close(c, source, out);
        }
    }
    pending = std::move(still_open);
}

// Whether a header of row `r` for a file starting at `start` is judged now, hidden inside a file
// being carved, or waits for an open carve to decide whether it ends before it.
Judgement Carver::State::judgement(std::size_t r, std::uint64_t start) const {
    for (const auto& span : closed)
        if (detail::hides(span, r, start)) return Judgement::hidden;
    if (start % detail::SECTOR == 0) return Judgement::judge;
    for (const auto& c : pending) {
        if (start <= c.start) continue;
        const WalkDriver& w = c.walk;
        if (c.row != r && (!w.confirmed() || c.start + w.confirmed_at() > start)) continue;
        if (w.end_known()) {
            if (start < c.start + w.known_end()) return Judgement::hidden;
            continue;
        }
        // A candidate not yet confirmed is either rejected past the bytes seen (hiding its row's
        // headers up to there) or confirmed by a later read and, should it break there, cut where
        // that read began: no earlier than where the file is committed to go on.
        if (!w.confirmed()) return start < c.start + w.committed() ? Judgement::hidden : Judgement::wait;
        const std::uint64_t t = w.tentative_end();
        if (t != WalkDriver::NONE && start >= c.start + t) return Judgement::wait;
        return Judgement::hidden;
    }
    return Judgement::judge;
}

// Phase B: the headers in the search buffer, by the file start they imply (by row among equals).
void Carver::State::find_new_headers(SearchBuffer& buf, const std::string& source, bool at_end, std::vector<FoundFile>& out) {
    struct Candidate {
        std::uint64_t start;  // position in the buffer
        std::size_t row;
        std::size_t header_at;
    };
    std::vector<Candidate> candidates;
    std::array<std::vector<std::uint64_t>, ROWS> again;
    for (std::size_t r = 0; r < ROWS; ++r) {
        again[r].swap(deferred[r]);
        const std::size_t off = SIGNATURES[r].header_offset;
        for (const std::size_t p : matches[r]) {
            const bool judged_before = at_end || p + SIGNATURES[r].header.size() <= buf.tail();
            if (judged_before && std::find(again[r].begin(), again[r].end(), buf.base() + p) == again[r].end()) continue;
            if (p < off) continue;
            candidates.push_back({p + buf.base() - off, r, p});
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.start != b.start ? a.start < b.start : a.row < b.row; });

    bool waiting = false;
    for (const auto& cand : candidates) {
        const std::uint64_t start = cand.start;
        const Judgement j = waiting ? Judgement::wait : judgement(cand.row, start);
        if (j == Judgement::hidden) continue;
        if (j == Judgement::wait) {
            waiting = true;
            deferred[cand.row].push_back(buf.base() + cand.header_at);
            continue;
        }
        OpenCarve c(cand.row, start);
        c.absorb(buf.from(static_cast<std::size_t>(start - buf.base())));
        if (at_end) c.walk.finish();
        if (c.open()) {
            pending.push_back(std::move(c));
        } else {
            c.absorb({});
            close(c, source, out);
        }
    }
}

// Phase C: the carried tail is the last bytes of the search buffer, reaching back far enough to
// hold every header that waits; closed carves that can hide nothing to come are dropped.
void Carver::State::keep_tail(SearchBuffer& buf) {
    const std::size_t n = buf.size();
    std::size_t keep = std::min(n, CARRY_LEN);
    for (std::size_t r = 0; r < ROWS; ++r) {
        for (const std::uint64_t pos : deferred[r]) {
            const std::uint64_t start = pos - SIGNATURES[r].header_offset;
            keep = std::max<std::size_t>(keep, static_cast<std::size_t>(buf.base() + n - std::max(start, buf.base())));
        }
    }
    carry.resize(keep);
    for (std::size_t i = 0; i < keep; ++i) carry[i] = buf.at(n - keep + i);
    carry_base = buf.base() + (n - keep);
    const std::uint64_t horizon = carry_base > MAX_HEADER_OFFSET ? carry_base - MAX_HEADER_OFFSET : 0;
    std::erase_if(closed, [&](const detail::CarveSpan& s) { return s.end <= horizon; });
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
    for (auto& m : s.matches) m.clear();
    collect_header_matches(buf.carry(), buf.chunk(), s.matches);
    s.find_new_headers(buf, source_path, false, out);
    s.keep_tail(buf);
    return out;
}

std::vector<FoundFile> Carver::finalize(const std::string& source_path) {
    State& s = *state_;
    std::vector<FoundFile> out;
    for (auto& c : s.pending) {
        c.walk.finish();
        c.absorb({});
        s.close(c, source_path, out);
    }
    s.pending.clear();

    // Headers in the last bytes of the source that waited are judged on what there is.
    bool waiting = false;
    for (const auto& d : s.deferred) waiting = waiting || !d.empty();
    if (waiting) {
        SearchBuffer buf({}, s.carry, s.carry_base, s.joined);
        for (std::size_t r = 0; r < ROWS; ++r) {
            s.matches[r].clear();
            for (const std::uint64_t pos : s.deferred[r]) s.matches[r].push_back(static_cast<std::size_t>(pos - s.carry_base));
        }
        s.find_new_headers(buf, source_path, true, out);
    }
    s.closed.clear();
    for (auto& d : s.deferred) d.clear();
    return out;
}

void Carver::reset() { state_ = std::make_unique<State>(); }

std::size_t Carver::open_carves() const { return state_->pending.size(); }

}  // namespace ravlen
