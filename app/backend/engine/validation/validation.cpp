#include "validation/validation.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace ravlen {
namespace {

ByteView view_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool starts_with(ByteView data, ByteView prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

bool ends_with(ByteView data, ByteView suffix) {
    return data.size() >= suffix.size() && std::equal(suffix.begin(), suffix.end(), data.end() - suffix.size());
}

bool contains(ByteView data, std::string_view word) { return find_bytes(data, view_of(word)) != NOT_FOUND; }

constexpr std::string_view JPEG_START = "\xFF\xD8";
constexpr std::string_view JPEG_END = "\xFF\xD9";
constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1A\n";
constexpr std::string_view PNG_IEND = "IEND\xAE\x42\x60\x82";
constexpr std::string_view PDF_START = "%PDF-";
constexpr std::string_view PDF_EOF = "%%EOF";
constexpr std::string_view ZIP_LOCAL{"PK\x03\x04", 4};
constexpr std::string_view ZIP_END{"PK\x05\x06", 4};
constexpr std::string_view ZIP_CENTRAL{"PK\x01\x02", 4};

// Score thresholds and their labels, highest first.
constexpr std::array<std::pair<int, std::string_view>, 4> LABELS = {{
    {90, "Verified Intact"},
    {60, "Likely Recoverable"},
    {30, "Partially Recoverable"},
    {0, "Signature Only — Unverified"},
}};

// How far into the file the JPEG marker walk may look: it stops below position 4096 and reads
// at most three bytes past its position.
constexpr std::size_t JPEG_WALK_LIMIT = 4096;
constexpr std::size_t JPEG_HEAD = JPEG_WALK_LIMIT + 3;
constexpr std::size_t PDF_EOF_WINDOW = 1024;
constexpr std::size_t ZIP_END_WINDOW = 256;

// Words a check looks for anywhere in the file; bit i of `words_seen_` stands for entry i.
constexpr std::array<std::string_view, 3> PDF_WORDS = {"trailer", "/Root", "startxref"};
constexpr std::array<std::string_view, 1> ZIP_WORDS = {ZIP_CENTRAL};
constexpr std::size_t LONGEST_WORD = 9;  // "startxref"

std::span<const std::string_view> words_for(bool pdf, bool zip) {
    if (pdf) return PDF_WORDS;
    if (zip) return ZIP_WORDS;
    return {};
}

// Counts JPEG markers from position 2 over the first bytes of the file (`head`), where `length`
// is the whole file's length.
int jpeg_marker_count(ByteView head, std::uint64_t length) {
    const std::uint64_t limit = std::min<std::uint64_t>(length - 1, JPEG_WALK_LIMIT);
    std::uint64_t pos = 2;
    int count = 0;
    while (pos < limit && count < 8) {
        if (head[pos] != 0xFF) break;
        const std::uint8_t marker = head[pos + 1];
        if (marker == 0x00 || marker == 0xFF) {
            pos += 1;
            continue;
        }
        if (marker >= 0xD0 && marker <= 0xD9) {
            pos += 2;
            ++count;
            continue;
        }
        if (length - pos < 4) break;
        const unsigned segment = (unsigned{head[pos + 2]} << 8) | head[pos + 3];
        if (segment < 2) break;
        pos += 2 + segment;
        ++count;
    }
    return count;
}

}  // namespace

namespace detail {

std::string_view _label_for_score(int score) {
    for (const auto& [threshold, label] : LABELS)
        if (score >= threshold) return label;
    return LABELS.back().second;
}

}  // namespace detail

CarvedFileScorer::CarvedFileScorer(std::string_view ext, ByteView header) : header_(header.begin(), header.end()) {
    if (ext == "jpg") {
        check_ = Check::jpeg;
        head_need_ = JPEG_HEAD;
        tail_need_ = JPEG_END.size();
    } else if (ext == "png") {
        check_ = Check::png;
        head_need_ = 16;
        tail_need_ = PNG_IEND.size();
    } else if (ext == "pdf") {
        check_ = Check::pdf;
        head_need_ = PDF_START.size();
        tail_need_ = PDF_EOF_WINDOW;
    } else if (ext == "zip") {
        check_ = Check::zip;
        head_need_ = ZIP_LOCAL.size();
        tail_need_ = ZIP_END_WINDOW;
    } else {
        check_ = Check::generic;
        head_need_ = header_.size();
    }
    static_assert(LONGEST_WORD - 1 <= ZIP_END_WINDOW, "the tail must also bridge words split between pieces");
}

void CarvedFileScorer::append(ByteView piece, bool last_piece) {
    if (piece.empty()) return;
    if (head_.size() < head_need_) {
        const std::size_t take = std::min(piece.size(), head_need_ - head_.size());
        head_.insert(head_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
    }

    const auto words = words_for(check_ == Check::pdf, check_ == Check::zip);
    // A word split between the previous piece and this one shows up in their joined edges.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words_seen_ & (1u << i)) continue;
        const ByteView word = view_of(words[i]);
        const std::size_t before = std::min(tail_.size(), word.size() - 1);
        const std::size_t after = std::min(piece.size(), word.size() - 1);
        std::array<std::uint8_t, 2 * LONGEST_WORD> edge{};
        std::copy(tail_.end() - static_cast<std::ptrdiff_t>(before), tail_.end(), edge.begin());
        std::copy(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(after), edge.begin() + before);
        if (find_bytes(ByteView(edge.data(), before + after), word) != NOT_FOUND) words_seen_ |= 1u << i;
    }

    if (tail_need_ > 0) {
        if (piece.size() >= tail_need_) {
            tail_.assign(piece.end() - static_cast<std::ptrdiff_t>(tail_need_), piece.end());
        } else {
            tail_.insert(tail_.end(), piece.begin(), piece.end());
            if (tail_.size() > tail_need_) tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(tail_need_));
        }
    }
    size_ += piece.size();

    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words_seen_ & (1u << i)) continue;
        const ByteView word = view_of(words[i]);
        if (last_piece) {
            // The file's end is known: an end record in the last bytes already decides a ZIP, and
            // a word in the last bytes (where PDF trailers stand) spares the pass over the piece.
            // Carves of the entries inside an archive each end at its end record, so without
            // this every entry would search the rest of the archive again.
            if (check_ == Check::zip && contains(tail_, ZIP_END)) break;
            if (find_bytes(tail_, word) != NOT_FOUND) {
                words_seen_ |= 1u << i;
                continue;
            }
        }
        if (find_bytes(piece, word) != NOT_FOUND) words_seen_ |= 1u << i;
    }
}

CarveScore CarvedFileScorer::score(bool footer_verified) const {
    int score = 0;
    switch (check_) {
    case Check::jpeg:
        if (size_ < 4 || !starts_with(head_, view_of(JPEG_START))) break;
        score = 40;
        if (ends_with(tail_, view_of(JPEG_END))) score += 30;
        score += std::min(30, 4 * jpeg_marker_count(head_, size_));
        score = std::min(score, 100);
        break;
    case Check::png:
        if (size_ < 8 || !starts_with(head_, view_of(PNG_SIGNATURE))) break;
        score = 40;
        if (ends_with(tail_, view_of(PNG_IEND))) score += 30;
        if (size_ >= 16 && std::equal(head_.begin() + 12, head_.begin() + 16, "IHDR")) score += 30;
        break;
    case Check::pdf:
        if (size_ < 5 || !starts_with(head_, view_of(PDF_START))) break;
        score = 40;
        if (contains(tail_, PDF_EOF)) score += 30;
        if (words_seen_ & 0b011) score += 15;  // "trailer" or "/Root"
        if (words_seen_ & 0b100) score += 15;  // "startxref"
        score = std::min(score, 100);
        break;
    case Check::zip:
        if (size_ < 4 || !starts_with(head_, view_of(ZIP_LOCAL))) break;
        score = 40;
        if (contains(tail_, ZIP_END) || (words_seen_ & 1u)) score += 40;
        break;
    case Check::generic:
        score = starts_with(head_, header_) ? 45 : 0;
        if (footer_verified && score < 55) score = 55;
        break;
    }
    return {score, detail::_label_for_score(score)};
}

CarveScore score_carved_file(std::string_view ext, ByteView header, ByteView data, bool footer_verified) {
    CarvedFileScorer scorer(ext, header);
    scorer.append(data, true);
    return scorer.score(footer_verified);
}

}  // namespace ravlen
