#include "carver/reference_carver.h"

#include <algorithm>
#include <cstring>

namespace ravlen {
namespace {

ByteView bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool equal_at(ByteView data, std::uint64_t pos, std::string_view want) {
    if (pos > data.size() || data.size() - pos < want.size()) return false;
    return std::equal(want.begin(), want.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Box size at pos: 0 none, -1 a 64-bit size whose field is cut off, else the size.
long double box(ByteView d, std::uint64_t pos) {
    static const char* types[] = {"emsg", "free", "mdat", "meta", "mfra", "moof", "moov", "pdin", "pnot",
                                  "prft", "sidx", "skip", "ssix", "styp", "udta", "uuid", "wide", "ftyp"};
    if (pos + 8 > d.size()) return 0;
    bool known = false;
    for (const char* t : types) known = known || equal_at(d, pos + 4, std::string_view(t, 4));
    if (!known) return 0;
    const long double size = be32(d, pos);
    if (size == 1) {
        if (pos + 16 > d.size()) return -1;
        const long double large = static_cast<long double>(be32(d, pos + 8)) * 4294967296.0L + be32(d, pos + 12);
        return large >= 16 ? large : 0;
    }
    return size >= 8 ? size : 0;
}

// Declared length from the header's first byte on; 0 for none, -1 for too few bytes.
long double declared(std::string_view ext, ByteView d) {
    if (ext == "wav" || ext == "avi") {
        if (d.size() < 8) return -1;
        const long double n = le32(d, 4);
        return n > 0 ? n + 8 : 0;
    }
    if (ext == "bmp") {
        if (d.size() < 6) return -1;
        const long double n = le32(d, 2);
        return n > 14 ? n : 0;
    }
    if (ext == "db") {
        if (d.size() < 32) return -1;
        long double page = d[16] * 256 + d[17];
        if (page == 1) page = 65536;
        const auto p = static_cast<std::uint64_t>(page);
        if (page < 512 || (p & (p - 1)) != 0) return 0;
        const long double pages = be32(d, 28);
        return pages > 0 ? page * pages : 0;
    }
    if (d.size() < 32) return -1;  // 7z
    const long double t = 32.0L + static_cast<long double>(le64(d, 12)) + static_cast<long double>(le64(d, 20));
    return t > 32 ? t : 0;
}

std::uint64_t find_from(ByteView hay, std::string_view needle, std::uint64_t from) {
    const auto first = static_cast<std::uint8_t>(needle[0]);
    for (std::uint64_t i = from; i + needle.size() <= hay.size(); ++i) {
        const void* hit = std::memchr(hay.data() + i, first, hay.size() - needle.size() + 1 - i);
        if (hit == nullptr) return NOT_FOUND;
        i = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - hay.data());
        if (std::memcmp(hay.data() + i, needle.data(), needle.size()) == 0) return i;
    }
    return NOT_FOUND;
}

// Where a ZIP carve ends for an end record at sig: 0 while the comment length is not in yet.
std::uint64_t zip_record_end(ByteView buf, std::uint64_t sig, std::uint64_t cap) {
    if (cap <= sig + 4) return sig + 4;
    if (sig + 22 > buf.size()) return cap <= buf.size() ? cap : 0;
    return std::min<std::uint64_t>(sig + 22 + le16(buf, sig + 20), cap);
}

}  // namespace

bool ReferenceCarver::row_open(std::size_t r) const {
    return std::any_of(pending_.begin(), pending_.end(), [&](const Open& o) { return o.row == r; });
}

FoundFile ReferenceCarver::emit(std::size_t r, std::uint64_t start, ByteView file, bool truncated, const std::string& source) const {
    const Signature& row = SIGNATURES[r];
    const CarveScore score = score_carved_file(row.ext, bytes(row.header), file.subspan(row.header_offset), !truncated);
    return detail::carved_record(row, start, file, file.size(), score, source);
}

std::vector<FoundFile> ReferenceCarver::carve_chunk(ByteView chunk, std::uint64_t chunk_offset, const std::string& source) {
    std::vector<FoundFile> out;
    // Feed the open carves.
    std::vector<Open> keep;
    for (auto& c : pending_) {
        const Signature& row = SIGNATURES[c.row];
        const std::uint64_t cap = c.isobmff ? row.max_size : c.target ? *c.target : row.max_size;
        const std::uint64_t prev = c.buf.size();
        if (prev < cap) c.buf.insert(c.buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(chunk.size(), cap - prev)));
        const std::uint64_t len = c.buf.size();
        const ByteView all(c.buf);
        bool closed = false;
        auto close = [&](std::uint64_t end, bool truncated) {
            out.push_back(emit(c.row, c.start, all.first(end), truncated, source));
            closed = true;
        };
        auto zip_found = [&](std::uint64_t sig) {
            const std::uint64_t e = zip_record_end(all, sig, row.max_size);
            if (e == 0) c.zip_signature = sig;
            else if (e <= len) close(e, false);
            else { c.target = e; c.zip_signature.reset(); }
        };
        if (c.isobmff) {
            bool done = false;
            while (!done && static_cast<long double>(*c.target) + 8 <= len) {
                const long double s = box(all, *c.target);
                if (s < 0) break;
                if (s == 0 || *c.target + s > row.max_size) {
                    close(*c.target, false);
                    done = true;
                } else {
                    *c.target += static_cast<std::uint64_t>(s);
                }
            }
            if (!done && len >= row.max_size) close(std::min(*c.target, len), true);
        } else if (c.zip_signature) {
            zip_found(*c.zip_signature);
        } else if (c.target) {
            if (len >= *c.target) close(*c.target, false);
        } else {
            const std::uint64_t back = row.footer.size() - 1;
            const std::uint64_t f = find_from(all, row.footer, prev > back ? prev - back : 0);
            if (f != NOT_FOUND && row.ext == "zip") zip_found(f);
            else if (f != NOT_FOUND) close(f + row.footer.size(), false);
            else if (len >= row.max_size) close(len, true);
        }
        if (!closed) keep.push_back(std::move(c));
    }
    pending_ = std::move(keep);

    // New headers.
    Bytes s = carry_;
    s.insert(s.end(), chunk.begin(), chunk.end());
    const std::uint64_t base = chunk_offset - carry_.size();
    const std::size_t tail = carry_.size();
    for (std::size_t r = 0; r < SIGNATURES.size(); ++r) {
        std::vector<std::uint64_t> again;
        again.swap(deferred_[r]);
        if (row_open(r)) continue;
        judge(r, s, base, tail, again, false, source, out);
    }

    // Carried tail: 19 bytes, or back to the start of the earliest header still waiting.
    std::uint64_t keep_from = s.size() > MAX_HEADER_LEN - 1 ? s.size() - (MAX_HEADER_LEN - 1) : 0;
    for (std::size_t r = 0; r < SIGNATURES.size(); ++r)
        for (auto pos : deferred_[r]) keep_from = std::min(keep_from, pos - SIGNATURES[r].header_offset - base);
    carry_.assign(s.begin() + static_cast<std::ptrdiff_t>(keep_from), s.end());
    carry_base_ = base + keep_from;
    return out;
}

void ReferenceCarver::judge(std::size_t r, const Bytes& s, std::uint64_t base, std::size_t tail, const std::vector<std::uint64_t>& again,
                            bool at_end, const std::string& source, std::vector<FoundFile>& out) {
    const Signature& row = SIGNATURES[r];
    const ByteView all(s);
    const std::uint64_t n = s.size();
    std::uint64_t pos = 0;
    while (true) {
        const std::uint64_t p = find_from(all, row.header, pos);
        if (p == NOT_FOUND) return;
        pos = p + row.header.size();
        // Judged before, unless it waited for bytes. At the end only the waiting headers are new.
        if ((p + row.header.size() <= tail || at_end) && std::find(again.begin(), again.end(), base + p) == again.end()) continue;
        const std::string_view form = row.ext == "wav" ? "WAVE" : row.ext == "avi" ? "AVI " : "";
        if (!form.empty()) {
            if (p + 12 > n) {
                if (!at_end) deferred_[r].push_back(base + p);
                continue;
            }
            if (!equal_at(all, p + 8, form)) continue;
        }
        if (p < row.header_offset) continue;
        const std::uint64_t start = p - row.header_offset;
        if (row.ext == "mp4") {
            if (p + 8 > n && !at_end) {
                deferred_[r].push_back(base + p);
                continue;
            }
            if (equal_at(all, p + 4, "qt  ") || equal_at(all, p + 4, "M4A ")) continue;
        }
        auto window = [&] { out.push_back(emit(r, base + start, all.subspan(start, std::min<std::uint64_t>(65536, n - start)), true, source)); };
        auto open = [&](Open o) {
            o.buf.assign(s.begin() + static_cast<std::ptrdiff_t>(start), s.end());
            pending_.push_back(std::move(o));
        };
        switch (row.end_rule) {
        case EndRule::footer: {
            const std::uint64_t f = find_from(all, row.footer, p + row.header.size());
            if (f != NOT_FOUND && f - start <= row.max_size) {
                if (row.ext != "zip") {
                    out.push_back(emit(r, base + start, all.subspan(start, f + row.footer.size() - start), false, source));
                    continue;
                }
                const std::uint64_t e = zip_record_end(all.subspan(start), f - start, row.max_size);
                if (e != 0 && e <= n - start) {
                    out.push_back(emit(r, base + start, all.subspan(start, e), false, source));
                    continue;
                }
                Open o{r, base + start, {}, std::nullopt, false, std::nullopt};
                if (e != 0) o.target = e;
                else o.zip_signature = f - start;
                open(std::move(o));
                return;
            }
            open(Open{r, base + start, {}, std::nullopt, false, std::nullopt});
            return;
        }
        case EndRule::box_walk: {
            const ByteView file = all.subspan(start);
            long double first = box(file, 0);
            if (first < 0 && !at_end) {
                deferred_[r].push_back(base + p);
                continue;
            }
            if (first <= 0) {
                window();
                continue;
            }
            long double walked = first;
            bool no_box = false;
            while (start + walked + 8 <= n) {
                const long double b = box(file, static_cast<std::uint64_t>(walked));
                if (b < 0 && !at_end) break;
                if (b <= 0) {
                    no_box = true;
                    break;
                }
                if (walked + b > row.max_size) break;
                walked += b;
            }
            if (no_box) {
                out.push_back(emit(r, base + start, file.first(static_cast<std::size_t>(walked)), false, source));
                continue;
            }
            open(Open{r, base + start, {}, static_cast<std::uint64_t>(walked), true, std::nullopt});
            return;
        }
        case EndRule::declared_size: {
            const long double d = declared(row.ext, all.subspan(p));
            if (d < 0 && !at_end) {
                deferred_[r].push_back(base + p);
                continue;
            }
            if (d <= 0 || d > row.max_size) {
                window();
                continue;
            }
            const auto len = static_cast<std::uint64_t>(d);
            if (start + len <= n) {
                out.push_back(emit(r, base + start, all.subspan(start, len), false, source));
                continue;
            }
            open(Open{r, base + start, {}, len, false, std::nullopt});
            return;
        }
        case EndRule::fixed_window:
            window();
            continue;
        }
    }
}

std::vector<FoundFile> ReferenceCarver::finalize(const std::string& source) {
    std::vector<FoundFile> out;
    auto close_all = [&] {
        for (auto& c : pending_) {
            const bool whole = c.target && c.buf.size() >= *c.target;
            out.push_back(emit(c.row, c.start, ByteView(c.buf).first(whole ? *c.target : c.buf.size()), !whole, source));
        }
        pending_.clear();
    };
    close_all();
    for (std::size_t r = 0; r < SIGNATURES.size(); ++r) {
        std::vector<std::uint64_t> again;
        again.swap(deferred_[r]);
        if (again.empty()) continue;
        judge(r, carry_, carry_base_, 0, again, true, source, out);
    }
    close_all();
    return out;
}

}  // namespace ravlen
