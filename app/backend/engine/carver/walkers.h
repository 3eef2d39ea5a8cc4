#pragma once
// Structure walkers: one small parser per file format that finds where a carved file ends from the
// file's own structure (segment and chunk lengths, frame headers, box sizes, end records).
//
// A walker never holds the file. It asks for the few bytes it needs next (`need`: a run of bytes
// at a position; `find`: the first occurrence of a pattern from a position on) and answers each
// delivery with its next ask or a verdict. Asks only move forward (a read may start inside the
// bytes just delivered, a search only after them), so the same walker runs over a
// file that arrives in chunks of any size (the carver) or all at once (the reference carver), and
// `WalkDriver` makes both give the same verdict.

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bytes.h"

namespace ravlen {

struct Ask {
    enum Kind : std::uint8_t { need, find, done, broken } kind = broken;
    std::uint64_t pos = 0;       // need/find: carve position to read or search from; done: the end
    std::uint32_t len = 0;       // need: bytes wanted; find: bytes delivered from the match on
    std::string_view pattern;    // find: the bytes looked for
    bool partial_ok = false;     // need: at the end of the source fewer bytes will do
    bool any_of = false;         // find: any one byte of `pattern`
    bool truncated = false;      // done: the file is known to go on past the end given
    std::uint32_t limit = 0;     // find: the match must begin within this many bytes (0: anywhere)
    std::uint32_t zero_run = 0;  // find: a run of this many zero bytes before the match breaks the file
                                 // there; need: likewise in the bytes passed over on the way

    static Ask read(std::uint64_t pos, std::uint32_t len, bool partial_ok = false) { return {need, pos, len, {}, partial_ok, false, false, 0, 0}; }
    static Ask search(std::uint64_t pos, std::string_view pattern, std::uint32_t len, std::uint32_t limit = 0, std::uint32_t zero_run = 0) {
        return {find, pos, len, pattern, false, false, false, limit, zero_run};
    }
    static Ask skip_to(std::uint64_t pos, std::uint32_t len, std::uint32_t zero_run) { return {need, pos, len, {}, false, false, false, 0, zero_run}; }
    static Ask search_any(std::uint64_t pos, std::string_view bytes) { return {find, pos, 1, bytes, false, true, false, 0, 0}; }
    static Ask end(std::uint64_t pos, bool truncated = false) { return {done, pos, 0, {}, false, false, truncated, 0, 0}; }
    // The structure does not go on: the file ends where the failed ask began (or at the fallback),
    // and a walker that never confirmed its file rejects it.
    static Ask stop() { return {}; }
};

class Walker {
public:
    virtual ~Walker() = default;
    virtual Ask first() = 0;
    // `got` are the bytes at carve position `at` (fewer than asked only for a partial_ok ask at the
    // end of the source).
    virtual Ask next(ByteView got, std::uint64_t at) = 0;

    // Set by the walker once the first structural steps held: from then on the file is reported
    // even when its structure breaks later (as truncated), and it hides the headers inside it.
    bool confirmed = false;
    // Where the file ends, complete, if the current ask cannot be met (no more frames, no further
    // revision); 0 for none.
    std::uint64_t fallback = 0;
    // A kind the content names in place of its row's (an ISO media brand); empty for the row's own.
    std::string_view kind_ext;
    std::string_view kind_category;

protected:
    // Convenience for walkers: the current ask may fail with the file ending, complete, at `end`.
    Ask may_end_at(std::uint64_t end, Ask ask) {
        fallback = end;
        return ask;
    }
};

enum class WalkKind : std::uint8_t { mp3, riff, flac, mp4, ogg, jpeg, png, gif, bmp, tiff, psd, pdf, rtf, html, zip, rar, sqlite, seven_zip };

struct WalkOptions {
    std::string_view riff_form;         // RIFF: the form the row requires
    std::string_view excluded_brands;   // ISO media: brand beginnings that belong to other rows, comma-separated
    std::string_view own_brand;         // ISO media: the brand beginning the row's header names (empty: any)
};

// A walker for a file of at most `cap` bytes.
std::unique_ptr<Walker> make_walker(WalkKind kind, const WalkOptions& options, std::uint64_t cap);

// How a walk came out.
struct WalkVerdict {
    enum State : std::uint8_t { open, ended, rejected } state = open;
    std::uint64_t end = 0;           // ended: the file's length
    bool truncated = false;          // ended: the structure broke off or the bytes ran out
    std::uint64_t decided_at = 0;    // ended/rejected: the bytes up to here decided it
};

// Runs a walker over a file's bytes given in consecutive pieces, never past `cap` bytes.
class WalkDriver {
public:
    WalkDriver(std::unique_ptr<Walker> walker, std::uint64_t cap);

    // The next piece: the carve bytes from `seen()` on. Bytes past the cap are ignored.
    void feed(ByteView piece);
    // The source has no more bytes.
    void finish();

    const WalkVerdict& verdict() const { return verdict_; }
    std::uint64_t seen() const { return seen_; }
    // Where the walker confirmed the file (the end of the bytes that confirmed it); none before.
    std::uint64_t confirmed_at() const { return confirmed_at_; }
    bool confirmed() const { return confirmed_at_ != NONE; }
    // While open: the file cannot end before this position.
    std::uint64_t committed() const;
    // While open and confirmed: the position from which the file may end when the bytes now asked
    // for do not continue it (NONE when every end lies past the bytes not yet seen).
    std::uint64_t tentative_end() const;
    // While open, waiting only for the bytes of an end already known.
    bool end_known() const { return waiting_; }
    std::uint64_t known_end() const { return verdict_.end; }
    std::string_view kind_ext() const { return walker_->kind_ext; }
    std::string_view kind_category() const { return walker_->kind_category; }

    static constexpr std::uint64_t NONE = ~std::uint64_t{0};
    // A fallback end never lies further back than this from the bytes asked for, so a header that
    // waits for the walk to decide waits for a bounded number of bytes.
    static constexpr std::uint64_t MAX_LOOKAHEAD = 256 * 1024;

private:
    void install(Ask ask);
    void deliver(ByteView got, std::uint64_t at);
    void fail(std::uint64_t truncate_at, std::uint64_t decided_at);
    void end_at(std::uint64_t end, bool truncated, std::uint64_t decided_at);
    std::uint64_t search_break() const;
    bool zero_run_breaks(ByteView piece, std::uint64_t base, std::uint64_t from, std::uint64_t to);

    std::unique_ptr<Walker> walker_;
    std::uint64_t cap_;
    Ask ask_;
    WalkVerdict verdict_;
    bool waiting_ = false;          // ended, but the bytes up to the end are not all seen yet
    std::uint64_t seen_ = 0;
    std::uint64_t delivered_at_ = 0;
    std::uint64_t delivered_end_ = 0;
    std::uint64_t confirmed_at_ = NONE;
    Bytes got_;                     // need: the asked bytes seen so far
    Bytes edge_;                    // find: the last bytes before seen_ that a match may start in
    std::uint64_t zeros_ = 0;       // find with zero_run: zero bytes just before seen_ since the search began
    Bytes kept_;                    // the bytes of the last delivery (or of an earlier one holding it)
    std::uint64_t kept_at_ = 0;
};

// Runs a walker over a whole file at once (the bytes from its first one to the end of the source).
WalkDriver walk_all(std::unique_ptr<Walker> walker, std::uint64_t cap, ByteView bytes);

}  // namespace ravlen
