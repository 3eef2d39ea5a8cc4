#include <algorithm>
#include <cstring>

#include "carver/walkers.h"

namespace ravlen {

WalkDriver::WalkDriver(std::unique_ptr<Walker> walker, std::uint64_t cap) : walker_(std::move(walker)), cap_(cap) {
    install(walker_->first());
}

void WalkDriver::end_at(std::uint64_t end, bool truncated, std::uint64_t decided_at) {
    if (end > cap_) {
        end = cap_;
        truncated = true;
    }
    verdict_.end = end;
    verdict_.truncated = truncated;
    verdict_.decided_at = std::max(decided_at, end);
    waiting_ = end > seen_;
    if (!waiting_) verdict_.state = WalkVerdict::ended;
}

// The current ask cannot be met: the file ends at the walker's fallback, or is cut at
// `truncate_at` once confirmed, or is no file at all.
void WalkDriver::fail(std::uint64_t truncate_at, std::uint64_t decided_at) {
    if (walker_->fallback != 0) {
        end_at(walker_->fallback, false, decided_at);
    } else if (confirmed()) {
        end_at(std::min(truncate_at, cap_), true, decided_at);
    } else {
        verdict_.state = WalkVerdict::rejected;
        verdict_.decided_at = decided_at;
    }
}

void WalkDriver::install(Ask ask) {
    got_.clear();
    edge_.clear();
    zeros_ = 0;
    ask_ = ask;
    switch (ask.kind) {
    case Ask::done:
        end_at(ask.pos, ask.truncated, delivered_end_);
        return;
    case Ask::broken:
        fail(delivered_at_, delivered_end_);
        return;
    case Ask::need: {
        const bool backwards = ask.pos < delivered_at_;
        const bool too_far = walker_->fallback != 0 && ask.pos + ask.len > walker_->fallback + MAX_LOOKAHEAD;
        if (backwards || ask.len > MAX_LOOKAHEAD || too_far) {
            fail(ask.pos, delivered_end_);
        } else if (ask.pos > cap_ || cap_ - ask.pos < ask.len) {
            fail(ask.pos, delivered_end_);
        }
        return;
    }
    case Ask::find:
        if (ask.pos < delivered_end_ || walker_->fallback != 0 || ask.pattern.empty() || ask.len < (ask.any_of ? 1 : ask.pattern.size()) ||
            ask.limit > MAX_LOOKAHEAD || ask.zero_run > MAX_LOOKAHEAD) {
            fail(ask.pos, delivered_end_);
        }
        return;
    }
}

void WalkDriver::deliver(ByteView got, std::uint64_t at) {
    delivered_at_ = at;
    delivered_end_ = at + got.size();
    // The delivered bytes stay at hand for reads that start inside them; a delivery within the
    // bytes kept from an earlier one keeps those (a look ahead read again in smaller steps).
    if (at < kept_at_ || delivered_end_ > kept_at_ + kept_.size()) {
        kept_.assign(got.begin(), got.end());
        kept_at_ = at;
    }
    const Ask next = walker_->next(got, at);
    if (walker_->confirmed && confirmed_at_ == NONE) confirmed_at_ = delivered_end_;
    Bytes prefill;
    const std::uint64_t kept_end = kept_at_ + kept_.size();
    if (next.kind == Ask::need && next.pos >= kept_at_ && next.pos < kept_end) {
        const std::uint64_t n = std::min<std::uint64_t>(kept_end - next.pos, next.len);
        const auto from = kept_.begin() + static_cast<std::ptrdiff_t>(next.pos - kept_at_);
        prefill.assign(from, from + static_cast<std::ptrdiff_t>(n));
    }
    install(next);
    if (verdict_.state == WalkVerdict::open && !waiting_ && ask_.kind == Ask::need) got_ = std::move(prefill);
}

// Counts the zero bytes at piece positions [from, to) (carve positions; the piece begins at
// `base`); a run of the ask's zero_run bytes breaks the file where the run began.
bool WalkDriver::zero_run_breaks(ByteView piece, std::uint64_t base, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i) {
        zeros_ = piece[static_cast<std::size_t>(i - base)] == 0 ? zeros_ + 1 : 0;
        if (zeros_ == ask_.zero_run) {
            fail(i + 1 - zeros_, i + 1);
            return true;
        }
    }
    return false;
}

void WalkDriver::feed(ByteView piece) {
    const std::uint64_t base = seen_;
    if (base >= cap_) piece = {};
    piece = piece.first(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), cap_ - std::min(base, cap_))));
    seen_ = base + piece.size();
    const std::uint64_t end = seen_;
    while (verdict_.state == WalkVerdict::open && !waiting_) {
        if (ask_.kind == Ask::need) {
            if (got_.size() >= ask_.len) {  // nothing asked, or all of it among the bytes just delivered
                Bytes got;
                got.swap(got_);
                deliver(got, ask_.pos);
                continue;
            }
            const std::uint64_t want_end = ask_.pos + ask_.len;
            const std::uint64_t next = ask_.pos + got_.size();
            if (next < base) {  // bytes that went by unasked: a walker fault, treated as a break
                fail(ask_.pos, delivered_end_);
                break;
            }
            // The bytes passed over on the way to the ask.
            if (ask_.zero_run != 0 && got_.empty() && zero_run_breaks(piece, base, std::max(delivered_end_, base), std::min(ask_.pos, end))) break;
            if (next >= end) break;
            const std::uint64_t take = std::min(want_end, end) - next;
            if (got_.empty() && take == ask_.len) {
                const std::uint64_t at = ask_.pos;
                deliver(piece.subspan(static_cast<std::size_t>(at - base), ask_.len), at);
                continue;
            }
            const auto from = piece.begin() + static_cast<std::ptrdiff_t>(next - base);
            got_.insert(got_.end(), from, from + static_cast<std::ptrdiff_t>(take));
            if (got_.size() < ask_.len) break;
            Bytes got;
            got.swap(got_);
            deliver(got, ask_.pos);
            continue;
        }
        // A search: first where a match may begin in the kept edge, then in the piece.
        const ByteView pattern(reinterpret_cast<const std::uint8_t*>(ask_.pattern.data()), ask_.pattern.size());
        std::uint64_t hit = NONE;
        if (ask_.any_of) {
            const std::uint64_t from = std::max(ask_.pos, base);
            for (std::uint64_t i = from; i < end; ++i) {
                if (std::memchr(pattern.data(), piece[static_cast<std::size_t>(i - base)], pattern.size()) != nullptr) {
                    hit = i;
                    break;
                }
            }
        } else {
            const std::uint64_t edge_start = base - edge_.size();
            if (!edge_.empty()) {
                Bytes joined = edge_;
                joined.insert(joined.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(piece.size(), pattern.size() - 1)));
                const std::size_t h = find_bytes(joined, pattern);
                if (h != NOT_FOUND && h < edge_.size()) hit = edge_start + h;
            }
            if (hit == NONE && ask_.pos < end) {
                const std::uint64_t from = std::max(ask_.pos, base);
                const std::size_t h = find_bytes(piece, pattern, static_cast<std::size_t>(from - base));
                if (h != NOT_FOUND) hit = base + h;
            }
        }
        // A run of zero bytes before the match breaks the file where the run began.
        if (ask_.zero_run != 0 && zero_run_breaks(piece, base, std::max(ask_.pos, base), hit == NONE ? end : std::min(hit, end))) break;
        if (ask_.limit != 0) {
            const std::uint64_t last_start = ask_.pos + ask_.limit;  // a match must begin before this
            if ((hit != NONE && hit >= last_start) || (hit == NONE && end >= last_start + pattern.size() - 1)) {
                fail(ask_.pos, last_start + pattern.size() - 1);
                break;
            }
        }
        if (hit == NONE) {
            if (end >= cap_) {
                fail(cap_, cap_);
                break;
            }
            if (!ask_.any_of) {
                // Keep the bytes a match straddling into the next piece may begin in.
                const std::uint64_t keep_from = std::max(ask_.pos, end - std::min<std::uint64_t>(end, pattern.size() - 1));
                Bytes edge;
                for (std::uint64_t i = keep_from; i < end; ++i)
                    edge.push_back(i >= base ? piece[static_cast<std::size_t>(i - base)] : edge_[static_cast<std::size_t>(i - (base - edge_.size()))]);
                edge_ = std::move(edge);
            }
            break;
        }
        // A match: the asked bytes from it on are read like a need.
        if (hit > cap_ || cap_ - hit < ask_.len) {
            fail(cap_, std::min(cap_, end));
            break;
        }
        Bytes prefill;
        if (hit < base) prefill.assign(edge_.begin() + static_cast<std::ptrdiff_t>(hit - (base - edge_.size())), edge_.end());
        if (prefill.size() > ask_.len) prefill.resize(ask_.len);
        ask_ = Ask::read(hit, ask_.len);
        edge_.clear();
        got_ = std::move(prefill);
        if (got_.size() == ask_.len) {
            Bytes got;
            got.swap(got_);
            deliver(got, hit);
        }
    }
    if (waiting_ && seen_ >= verdict_.end) {
        waiting_ = false;
        verdict_.state = WalkVerdict::ended;
    }
}

void WalkDriver::finish() {
    if (verdict_.state != WalkVerdict::open) return;
    if (waiting_) {
        waiting_ = false;
        if (seen_ < verdict_.end) {
            verdict_.end = seen_;
            verdict_.truncated = true;
        }
        verdict_.state = WalkVerdict::ended;
        return;
    }
    if (ask_.kind == Ask::need && ask_.partial_ok && ask_.pos <= seen_) {
        Bytes got;
        got.swap(got_);
        deliver(got, ask_.pos);
        if (verdict_.state != WalkVerdict::open) return;
        if (waiting_) {
            finish();
            return;
        }
    }
    // The source ended with the ask unmet.
    if (walker_->fallback != 0 && walker_->fallback <= seen_) {
        end_at(walker_->fallback, false, seen_);
    } else if (confirmed()) {
        end_at(seen_, true, seen_);
    } else {
        verdict_.state = WalkVerdict::rejected;
        verdict_.decided_at = seen_;
    }
}

std::uint64_t WalkDriver::committed() const {
    if (verdict_.state != WalkVerdict::open) return verdict_.end;
    if (waiting_) return std::min(verdict_.end, seen_);
    std::uint64_t c = ask_.pos;
    if (ask_.kind == Ask::find && !ask_.any_of) c = std::max(ask_.pos, seen_ - std::min<std::uint64_t>(seen_, edge_.size()));
    if (ask_.kind == Ask::find && ask_.any_of) c = std::max(ask_.pos, seen_);
    if (walker_->fallback != 0) c = std::min(c, walker_->fallback);
    return std::min({c, seen_, search_break()});
}

// A bounded search or a run of zeros in progress: where the file breaks when the search fails.
std::uint64_t WalkDriver::search_break() const {
    std::uint64_t b = NONE;
    if (ask_.kind == Ask::find && ask_.limit != 0) b = ask_.pos;
    if (ask_.zero_run != 0 && zeros_ != 0) b = std::min(b, seen_ - zeros_);
    return b;
}

std::uint64_t WalkDriver::tentative_end() const {
    if (verdict_.state != WalkVerdict::open || waiting_) return NONE;
    if (walker_->fallback != 0) return std::min(walker_->fallback, search_break());
    if (ask_.kind == Ask::need) return std::min(ask_.pos, search_break());
    return search_break();
}

WalkDriver walk_all(std::unique_ptr<Walker> walker, std::uint64_t cap, ByteView bytes) {
    WalkDriver d(std::move(walker), cap);
    d.feed(bytes);
    d.finish();
    return d;
}

}  // namespace ravlen
