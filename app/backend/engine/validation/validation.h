#pragma once
// Structural scoring of carved files. A carved file is a guess at where a file begins and ends;
// the score (0 to 100) says how much of its inner structure holds up, and the label turns the
// score into words the user can trust. JPEG, PNG, PDF and ZIP are checked structurally; every
// other kind scores on its header and on whether the carver found its end.

#include <cstdint>
#include <string_view>

#include "core/bytes.h"

namespace ravlen {

struct CarveScore {
    int score = 0;
    std::string_view label;  // one of four fixed texts with static lifetime

    bool operator==(const CarveScore&) const = default;
};

// `ext` selects the check ("jpg", "png", "pdf", "zip"; anything else is generic), `header` is the
// matching signature's header, `data` the carved bytes from the header's position on, and
// `footer_verified` whether the carver found the file's end (only the generic rule uses it).
CarveScore score_carved_file(std::string_view ext, ByteView header, ByteView data, bool footer_verified);

// The same verdict for a file whose bytes arrive in pieces, holding only what the checks look
// at: the first 4099 bytes, the last 1024, the length, and whether certain words were seen
// anywhere. Appending every piece in order and asking for `score` gives exactly what
// `score_carved_file` gives for the concatenation.
class CarvedFileScorer {
public:
    CarvedFileScorer(std::string_view ext, ByteView header);

    // `last_piece`: no bytes follow, so a word need not be looked for where it can no longer
    // change the verdict (the result is the same either way).
    void append(ByteView piece, bool last_piece = false);
    std::uint64_t size() const { return size_; }
    CarveScore score(bool footer_verified) const;

private:
    enum class Check : std::uint8_t { jpeg, png, pdf, zip, generic };

    Check check_;
    Bytes header_;
    Bytes head_;        // the first head_need_ bytes
    Bytes tail_;        // the last tail_need_ bytes
    std::size_t head_need_ = 0;
    std::size_t tail_need_ = 0;
    std::uint64_t size_ = 0;
    unsigned words_seen_ = 0;  // bit i: the check's i-th "anywhere" word has occurred
};

namespace detail {
// The label of a score: the first of the thresholds 90, 60, 30, 0 that the score reaches.
std::string_view _label_for_score(int score);
}  // namespace detail

}  // namespace ravlen
