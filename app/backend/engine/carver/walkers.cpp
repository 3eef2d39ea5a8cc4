/*
 * Works out where a file ends from its first bytes on, by following the format's own structure:
 * length fields, record chains, markers or closing text. A walker fetches nothing itself: first()
 * names the bytes it wants, next() gets them with their position and answers with another read or
 * search, an end, or a stop. What it has learnt stays in its members between calls, so one object
 * serves one file and the replies must come in the order they were asked for. The flag confirmed
 * is set once the start has passed the format's checks, and may_end_at() puts forward an end that
 * holds if nothing valid follows. make_walker() picks the walker for a kind and hands the size
 * limit to those that compare against it.
 */
#include "carver/walkers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/crc.hpp>

namespace ravlen {
namespace {

constexpr std::uint64_t WINDOW = 65536;

// The test of `at` comes first so that the subtraction cannot wrap. Data shorter than `s` gives
// false, never a read past its end, so callers may pass short replies.
bool starts_with(ByteView d, std::string_view s, std::size_t at = 0) {
    return at <= d.size() && d.size() - at >= s.size() && std::memcmp(d.data() + at, s.data(), s.size()) == 0;
}

// The view shares the bytes of `d` and must not be kept beyond them.
std::string_view as_text(ByteView d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// The unsigned decimal number at the start of `text`, or 0.
std::uint64_t leading_number(std::string_view text) {
    std::uint64_t v = 0;
    for (const char c : text) {
        // The limit is tested before the multiplication: v is at most 2^50 there, so the result
        // stays far below 2^64. A longer run of digits is cut off at that point and its leading
        // part returned.
        if (c < '0' || c > '9' || v > (std::uint64_t{1} << 50)) break;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// The number in an XML attribute `name="123"` or element `<name>123<`, 0 when absent.
std::uint64_t xml_number(std::string_view xml, std::string_view name, std::size_t from = 0) {
    std::size_t at = xml.find(name, from);
    while (at != std::string_view::npos) {
        // Steps over the characters between the name and its number: for name="123" it passes ="
        // and stops at the 1.
        std::size_t v = at + name.size();
        while (v < xml.size() && (xml[v] == '=' || xml[v] == '"' || xml[v] == '>' || xml[v] == ' ')) ++v;
        // If nothing was stepped over, the match is only the beginning of a longer name and the
        // search goes on. Otherwise this match decides, even when no digit follows and the result
        // is 0.
        if (v > at + name.size()) return leading_number(xml.substr(v));
        at = xml.find(name, at + 1);
    }
    return 0;
}

// Fixed window: the file's length is unknown, so at most WINDOW bytes are taken, as truncated.
Ask window(Walker& w) {
    // Set here because a caller takes this way out after its header matched but before it could
    // confirm a length.
    w.confirmed = true;
    return Ask::end(WINDOW, true);
}

// ---------------------------------------------------------------------------------------------
// JPEG: markers by their lengths from SOI; after SOS the entropy-coded data up to the next marker
// that is neither a restart nor a stuffed byte; EOI closes the frame. After EOI come the images an
// MPF index lists and the video a motion photo announces in its XMP.
class JpegWalker final : public Walker {
public:
    Ask first() override { return Ask::read(0, 4); }

    Ask next(ByteView got, std::uint64_t at) override {
        switch (state_) {
        case State::soi:
            // The four bytes hold SOI and the start of the first segment, so that segment's FF
            // stands at position 2 and its code in got[3].
            if (got[0] != 0xFF || got[1] != 0xD8 || got[2] != 0xFF || !segment_marker(got[3])) return Ask::stop();
            marker_ = got[3];
            marker_at_ = 2;
            return length_of_segment();
        case State::length: {
            const std::uint16_t len = be16(got, 0);
            // The length counts its own two bytes, so less than 2 is impossible. With the marker
            // at 2 and a length of 16, the next marker is due at 2 + 2 + 16 = 20.
            if (len < 2) return Ask::stop();
            confirmed = true;
            const std::uint64_t after = marker_at_ + 2 + len;
            // The length of an SOS segment covers its header only. The coded data behind it has no
            // length and must be searched for its end.
            if (marker_ == 0xDA) {
                state_ = State::entropy;
                return scan(after);
            }
            // Only APP1 and APP2 are read, as they may hold the XMP and the MPF index; other
            // segments are stepped over. A length of exactly 2 means no content, and the test
            // keeps an empty read from being asked for.
            if ((marker_ == 0xE1 || marker_ == 0xE2) && len > 2) {
                state_ = State::content;
                return Ask::read(marker_at_ + 4, len - 2u);
            }
            return marker_after(after);
        }
        case State::content:
            read_app(got, at);
            // The read began at marker_at_ + 4 and took len - 2 bytes, so its end is the same
            // position as `after` above.
            return marker_after(at + got.size());
        case State::marker:
            if (got[0] != 0xFF) return Ask::stop();
            return on_marker(got[1], at, false);
        case State::entropy:
            return on_marker(got[1], at, true);
        case State::fill:
            // The byte read is the one after the second FF, so that FF, now the start of the
            // marker, stands at at - 1.
            return on_marker(got[0], at - 1, in_entropy_);
        case State::mpf_check:
            // Only the start of the nearest listed image is looked at. If an SOI stands there, the
            // index is believed up to its furthest image; if not, the file ends at its own EOI.
            if (got[0] == 0xFF && got[1] == 0xD8) return after_images(mpf_end_);
            return Ask::end(eoi_end_);
        case State::video_check:
            if (!starts_with(got, "ftyp")) return Ask::end(video_at_);
            // From here on the video counts as part of the file, so the end put forward after the
            // still image is withdrawn.
            fallback = 0;
            state_ = State::tail;
            // Asks for the last byte of the video, so that the end is given only after that byte
            // has been delivered. video_len_ is at least 8 here, so the subtraction cannot wrap.
            return Ask::read(video_at_ + video_len_ - 1, 1);
        case State::tail:
            return Ask::end(at + 1);
        }
        return Ask::stop();
    }

private:
    enum class State : std::uint8_t { soi, length, content, marker, entropy, fill, mpf_check, video_check, tail };

    // Markers that are followed by a length field. D0 to D9 are left out: restarts, SOI and EOI
    // stand alone, and reading a length after them would send the walk to a random place.
    static bool segment_marker(std::uint8_t m) {
        return (m >= 0xC0 && m <= 0xCF) || (m >= 0xDA && m <= 0xDF) || (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
    }

    // Entropy-coded data up to the next marker. 8 KiB of zero bytes are no Huffman-coded data
    // (refinement scans of flat images hold runs of a few KiB): a file cut short and followed by
    // cleared space ends where the zeros begin.
    static Ask scan(std::uint64_t from) { return Ask::search(from, "\xFF", 2, 0, 8192); }

    Ask length_of_segment() {
        state_ = State::length;
        return Ask::read(marker_at_ + 2, 2);
    }
    Ask marker_after(std::uint64_t pos) {
        state_ = State::marker;
        return Ask::read(pos, 2);
    }

    // The byte after an FF at `ff`.
    Ask on_marker(std::uint8_t m, std::uint64_t ff, bool entropy) {
        // Kept for the fill state, because a marker reached through fill bytes must be judged by
        // the same rules as one reached directly.
        in_entropy_ = entropy;
        if (m == 0xFF) {  // a fill byte: the marker follows
            state_ = State::fill;
            return Ask::read(ff + 2, 1);
        }
        // FF 00 is a data byte FF and D0 to D7 are restarts, so the scan goes on behind them.
        // Outside coded data the same codes fail segment_marker() below and stop the walk.
        if (entropy && (m == 0x00 || (m >= 0xD0 && m <= 0xD7))) {
            state_ = State::entropy;
            return scan(ff + 2);
        }
        // EOI is tested before segment_marker(), which does not know it. Any other segment after a
        // scan, such as the tables between the scans of a progressive image, goes back to
        // length_of_segment().
        if (m == 0xD9) return end_of_image(ff + 2);
        if (!segment_marker(m)) return Ask::stop();
        marker_ = m;
        marker_at_ = ff;
        return length_of_segment();
    }

    // Only notes what the segment announces. The walk itself is not affected until end_of_image()
    // looks at the noted positions.
    void read_app(ByteView content, std::uint64_t at) {
        // Offsets in the index count from the byte after the four-byte identifier, which is why at
        // + 4 is passed as their base.
        if (marker_ == 0xE2 && starts_with(content, std::string_view("MPF\0", 4))) read_mpf(content.subspan(4), at + 4);
        // The explicit length of 29 keeps the closing zero byte in the comparison; without it the
        // view would end at the zero.
        static constexpr std::string_view XMP = std::string_view("http://ns.adobe.com/xap/1.0/\0", 29);
        if (marker_ == 0xE1 && starts_with(content, XMP)) {
            const std::string_view xml = as_text(content.subspan(XMP.size()));
            std::uint64_t len = xml_number(xml, "MicroVideoOffset");
            const std::size_t motion = xml.find("Semantic=\"MotionPhoto\"");
            // The second form lists several items, each with a length, so the search starts at the
            // item marked as the motion photo. A length found earlier stays if this segment has
            // none.
            if (len == 0 && motion != std::string_view::npos) len = xml_number(xml, "Item:Length", motion);
            if (len != 0) video_len_ = len;
        }
    }

    // An MPF index: a TIFF-like header whose 0xB002 entry lists the images, each by its size and
    // its offset from the index's header (0 for the first image, this one).
    void read_mpf(ByteView t, std::uint64_t base) {
        if (t.size() < 8) return;
        const bool le = t[0] == 'I';
        auto u16 = [&](std::size_t o) { return le ? le16(t, o) : be16(t, o); };
        auto u32 = [&](std::size_t o) { return le ? le32(t, o) : be32(t, o); };
        const std::uint32_t ifd = u32(4);
        const std::uint16_t n = u16(ifd);
        // Entries are 12 bytes each after the two-byte count; an index cut off by the segment's
        // end is read as far as whole entries go.
        for (std::uint32_t i = 0; i < n && ifd + 2 + 12 * (i + 1) <= t.size(); ++i) {
            const std::size_t e = ifd + 2 + 12 * i;
            if (u16(e) != 0xB002) continue;
            const std::uint32_t count = u32(e + 4);
            const std::uint32_t list = u32(e + 8);
            // `count` is in bytes, with 16 for each image: the size stands at +4 and the offset at
            // +8. A count of 32 gives k = 0 and 16, so two images.
            for (std::uint64_t k = 0; k + 16 <= count && list + k + 16 <= t.size(); k += 16) {
                const std::uint64_t size = u32(static_cast<std::size_t>(list + k + 4));
                const std::uint64_t offset = u32(static_cast<std::size_t>(list + k + 8));
                if (offset == 0 || size == 0) continue;
                // Entries may come in any order, so the nearest start and the furthest end are
                // gathered separately. 0 in mpf_first_ means that none has been seen yet.
                mpf_first_ = mpf_first_ == 0 ? base + offset : std::min(mpf_first_, base + offset);
                mpf_end_ = std::max(mpf_end_, base + offset + size);
            }
        }
    }

    Ask end_of_image(std::uint64_t end) {
        confirmed = true;
        eoi_end_ = end;
        // Listed images must begin at or after this EOI. An index that points back into the image
        // already walked is ignored.
        if (mpf_first_ >= end && mpf_end_ > mpf_first_) {
            state_ = State::mpf_check;
            return may_end_at(end, Ask::read(mpf_first_, 2));
        }
        return after_images(end);
    }

    Ask after_images(std::uint64_t end) {
        // Fewer than 8 bytes cannot hold a box header. The test also covers 0, which means that no
        // video was announced.
        if (video_len_ < 8) return Ask::end(end);
        video_at_ = end;
        state_ = State::video_check;
        // The video is expected directly behind the last image. Its first box has a four-byte size
        // before the type, so the type is looked for at end + 4.
        return may_end_at(end, Ask::read(end + 4, 4));
    }

    State state_ = State::soi;
    std::uint8_t marker_ = 0;
    // Position of the FF of the current segment; its length field stands two bytes further on.
    std::uint64_t marker_at_ = 0;
    // Whether the marker being read was met in coded data, for use across a run of fill bytes.
    bool in_entropy_ = false;
    std::uint64_t eoi_end_ = 0;
    std::uint64_t mpf_first_ = 0;
    std::uint64_t mpf_end_ = 0;
    std::uint64_t video_len_ = 0;
    std::uint64_t video_at_ = 0;
};

// ---------------------------------------------------------------------------------------------
// PNG: IHDR first, then chunks by their lengths up to IEND.
class PngWalker final : public Walker {
public:
    // 16 bytes cover the signature, the length of the first chunk and its type.
    Ask first() override { return Ask::read(0, 16); }
    Ask next(ByteView got, std::uint64_t at) override {
        if (at == 0) {
            if (be32(got, 8) != 13 || !starts_with(got, "IHDR", 12)) return Ask::stop();
            confirmed = true;
            // 33 is the end of IHDR: 8 signature bytes, 8 of chunk header, 13 of data and 4 of
            // CRC.
            return Ask::read(33, 8);
        }
        const std::uint32_t len = be32(got, 0);
        // A chunk type is four ASCII letters. Anything else means that the last chunk did not lead
        // to another, so the data here belongs to something different.
        for (std::size_t i = 4; i < 8; ++i) {
            const std::uint8_t c = got[i];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return Ask::stop();
        }
        if (len > 0x7FFFFFFF) return Ask::stop();
        // The 12 bytes are length, type and CRC; `len` counts the data alone. An IEND with no data
        // at position 1000 puts the end at 1012.
        if (starts_with(got, "IEND", 4)) return Ask::end(at + 12 + len);
        // Compressed image data holds no long runs of zero bytes (a palette may): a PNG cut short
        // in its image data and followed by cleared space ends where the zeros begin.
        if (starts_with(got, "IDAT", 4)) return Ask::skip_to(at + 12 + len, 8, 4096);
        return Ask::read(at + 12 + len, 8);
    }
};

// ---------------------------------------------------------------------------------------------
// GIF: the screen descriptor and its colour table, then blocks (images and extensions, their data
// as sub-blocks) up to the trailer.
class GifWalker final : public Walker {
public:
    Ask first() override { return Ask::read(0, 13); }
    Ask next(ByteView got, std::uint64_t at) override {
        switch (state_) {
        case State::screen: {
            // A screen with no width or no height is taken as a chance match of the signature.
            if (le16(got, 6) == 0 || le16(got, 8) == 0) return Ask::stop();
            confirmed = true;
            // The descriptor ends at 13, and the global colour table, if the flags announce one,
            // stands between it and the first block.
            return block(13 + colour_table(got[10]));
        }
        case State::block:
            if (got[0] == 0x3B) return Ask::end(at + 1);
            if (got[0] == 0x2C) {
                state_ = State::image;
                return Ask::read(at + 1, 9);
            }
            // An extension has a label byte after the 0x21. It is skipped unread, since the data
            // of all extensions is laid out as sub-blocks.
            if (got[0] == 0x21) return sub_block(at + 2);
            return Ask::stop();
        case State::image:
            // After the 9 bytes of the image descriptor come an optional local colour table and
            // one byte with the LZW code size, then the sub-blocks.
            return sub_block(at + 9 + colour_table(got[8]) + 1);
        case State::sub_block:
            // A sub-block of length 0 closes the chain; any other length byte is followed by that
            // many data bytes and the next length.
            if (got[0] == 0) return block(at + 1);
            return sub_block(at + 1 + got[0]);
        }
        return Ask::stop();
    }

private:
    enum class State : std::uint8_t { screen, block, image, sub_block };
    // Three bytes for each colour, with 2^(n+1) colours for the low three bits n: flags 0xF7 give
    // 3 << 8 = 768 bytes, flags 0x80 give 6. Without the top bit there is no table.
    static std::uint64_t colour_table(std::uint8_t flags) { return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0; }
    Ask block(std::uint64_t pos) {
        state_ = State::block;
        return Ask::read(pos, 1);
    }
    Ask sub_block(std::uint64_t pos) {
        state_ = State::sub_block;
        return Ask::read(pos, 1);
    }
    State state_ = State::screen;
};

// ---------------------------------------------------------------------------------------------
// BMP: the header must hold together (size, reserved words, DIB header size, one plane, a known
// bit depth, the pixel data inside the file); then the declared size.
class BmpWalker final : public Walker {
public:
    explicit BmpWalker(std::uint64_t cap) : cap_(cap) {}
    // A short reply is accepted because the smallest header needs 26 bytes; next() asks for all 38
    // only when the larger header is present.
    Ask first() override { return Ask::read(0, 38, true); }
    Ask next(ByteView got, std::uint64_t at) override {
        // Second call: the last byte of the declared size has arrived, so the end is one past it.
        if (at != 0) return Ask::end(at + 1);
        if (got.size() < 26) return Ask::stop();
        const std::uint64_t size = le32(got, 2);
        const std::uint32_t offset = le32(got, 10);
        const std::uint32_t dib = le32(got, 14);
        static constexpr std::array<std::uint32_t, 7> DIB_SIZES = {12, 40, 52, 56, 64, 108, 124};
        if (size < 26 || size > cap_ || le32(got, 6) != 0) return Ask::stop();
        if (std::find(DIB_SIZES.begin(), DIB_SIZES.end(), dib) == DIB_SIZES.end()) return Ask::stop();
        // The pixel data cannot begin inside the two headers, and at least one byte of it must lie
        // inside the file.
        if (offset < 14 + dib || offset >= size) return Ask::stop();
        // The 12-byte header has 16-bit dimensions, so all its later fields stand at other offsets
        // than in the larger headers.
        const bool core = dib == 12;
        if (!core && got.size() < 38) return Ask::stop();
        const std::uint16_t planes = core ? le16(got, 22) : le16(got, 26);
        const std::uint16_t bpp = core ? le16(got, 24) : le16(got, 28);
        if (planes != 1 || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)) return Ask::stop();
        const std::uint64_t width = core ? le16(got, 18) : le32(got, 18);
        // A negative height marks rows stored from the top down. It is held in 64 bits so that
        // even the lowest 32-bit value can be negated.
        std::int64_t height = core ? le16(got, 20) : static_cast<std::int32_t>(le32(got, 22));
        if (height < 0) height = -height;
        const std::uint32_t compression = core ? 0 : le32(got, 30);
        if (width == 0 || height == 0 || width > (1u << 20) || compression > 6) return Ask::stop();
        // Only for these methods do the dimensions fix the amount of pixel data; for the others
        // just the declared size is there to go by.
        if (compression == 0 || compression == 3 || compression == 6) {
            // Rows are padded to four bytes: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 =
            // 8 words, so 32 bytes. The limits on width and depth keep the product with the height
            // within 64 bits.
            const std::uint64_t row = (width * bpp + 31) / 32 * 4;
            if (offset + row * static_cast<std::uint64_t>(height) > size) return Ask::stop();
        }
        confirmed = true;
        return Ask::read(size - 1, 1);
    }

private:
    std::uint64_t cap_;
};

// ---------------------------------------------------------------------------------------------
// Files whose header declares their length: RIFF (with its form), SQLite, 7-Zip. An unusable
// length leaves the fixed window.
class DeclaredWalker final : public Walker {
public:
    // `form` is kept as a view, so its text must live as long as the walker.
    DeclaredWalker(WalkKind kind, std::string_view form, std::uint64_t cap) : kind_(kind), form_(form), cap_(cap) {}
    Ask first() override { return Ask::read(0, kind_ == WalkKind::riff ? 12 : 32); }
    Ask next(ByteView got, std::uint64_t at) override {
        if (at != 0) return Ask::end(at + 1);
        std::uint64_t size = 0;
        if (kind_ == WalkKind::riff) {
            if (!starts_with(got, form_, 8)) return Ask::stop();
            // The RIFF size leaves out the first 8 bytes: a field of 1000 means a file of 1008. A
            // field of 0 stays 0 and leads to the window instead of an 8-byte file.
            size = le32(got, 4) == 0 ? 0 : std::uint64_t{le32(got, 4)} + 8;
        } else if (kind_ == WalkKind::sqlite) {
            std::uint64_t page = be16(got, 16);
            // 65536 does not fit the 16-bit field and is written as 1.
            if (page == 1) page = 65536;
            // A page size must be a power of two from 512 up; if not, size stays 0. With pages of
            // 4096 bytes and a count of 10 the file has 40960 bytes.
            if (page >= 512 && (page & (page - 1)) == 0) size = page * be32(got, 28);
        } else {
            const std::uint64_t offset = le64(got, 12);
            const std::uint64_t length = le64(got, 20);
            // Offset and length count from the end of the 32-byte start header: 1000 and 50 give
            // 1082. Both are compared with the limit before they are added so that the sum cannot
            // wrap, and a value too large becomes one that the test below refuses.
            size = offset < cap_ && length < cap_ ? 32 + offset + length : ~std::uint64_t{0};
            // Offset and length both 0 say nothing about where the data ends, so this is handled
            // as an unknown length.
            if (size == 32) size = 0;
        }
        if (size == 0 || size > cap_) return window(*this);
        confirmed = true;
        return Ask::read(size - 1, 1);
    }

private:
    WalkKind kind_;
    std::string_view form_;
    std::uint64_t cap_;
};

// ---------------------------------------------------------------------------------------------
// ISO media (MP4, MOV, M4A, HEIF): the ftyp box and its brand, then top-level boxes by their
// sizes; the file ends before the first bytes that are not a box.
class IsoMediaWalker final : public Walker {
public:
    // `excluded` is a list of brands separated by commas. Both texts are kept as views and must
    // outlive the walker. The list must have no empty entry before a comma, because an empty text
    // matches every brand.
    IsoMediaWalker(std::string_view excluded, std::string_view own_brand, std::uint64_t cap)
        : excluded_(excluded), own_brand_(own_brand), cap_(cap) {}
    Ask first() override { return Ask::read(0, 8); }
    Ask next(ByteView got, std::uint64_t at) override {
        switch (state_) {
        case State::ftyp: {
            if (!starts_with(got, "ftyp", 4)) return Ask::stop();
            const std::uint32_t size = be32(got, 0);
            // A size of 1 means that the real size follows the type as a 64-bit number, which
            // moves the brand from 8 to 16.
            if (size == 1) {
                // A row that owns a brand found it in the 64-bit size field, where no brand stands.
                if (!own_brand_.empty()) return Ask::stop();
                state_ = State::large_ftyp;
                return Ask::read(8, 12);
            }
            // Size and type take 8 bytes and the brand 4, so a smaller box cannot hold one. This
            // also refuses 0.
            if (size < 12) return Ask::stop();
            box_ = size;
            state_ = State::brand;
            return Ask::read(8, 4);
        }
        case State::large_ftyp:
            box_ = be64(got, 0);
            // With the 64-bit size the header has 16 bytes, and the brand brings the least
            // possible size to 20.
            if (box_ < 20) return Ask::stop();
            // No other row can see a brand here, so none is left to them.
            return brand(got.subspan(8, 4), false);
        case State::brand:
            return brand(got, true);
        case State::box: {
            const std::uint32_t size = be32(got, 0);
            // The type is checked before the size is used, since four random bytes make a
            // plausible size far more often than a known type.
            if (!known_box(got.subspan(4, 4))) return Ask::stop();
            if (size == 1) {
                state_ = State::large_box;
                return Ask::read(at + 8, 8);
            }
            if (size < 8) return Ask::stop();
            return after_box(at, size);
        }
        case State::large_box: {
            const std::uint64_t size = be64(got, 0);
            if (size < 16) return Ask::stop();
            // The 64-bit size was read 8 bytes into the box, so the box itself begins at at - 8.
            return after_box(at - 8, size);
        }
        }
        return Ask::stop();
    }

private:
    enum class State : std::uint8_t { ftyp, large_ftyp, brand, box, large_box };

    static bool known_box(ByteView type) {
        static constexpr std::array<std::string_view, 18> TYPES = {
            "emsg", "free", "mdat", "meta", "mfra", "moof", "moov", "pdin", "pnot",
            "prft", "sidx", "skip", "ssix", "styp", "udta", "uuid", "wide", "ftyp",
        };
        return std::find(TYPES.begin(), TYPES.end(), as_text(type)) != TYPES.end();
    }

    // `shared`: the brand stands where the other ISO media rows' headers see it.
    Ask brand(ByteView b, bool shared) {
        // A walker that owns a brand accepts no other; one without goes on to the list of brands
        // that others own.
        if (!own_brand_.empty() && !starts_with(b, own_brand_)) return Ask::stop();
        // Takes one entry from the list in each round: "abcd,efgh" tests abcd, then efgh, and ends
        // when nothing is left. With no comma, substr() takes the whole remainder.
        for (std::string_view rest = excluded_; shared && !rest.empty();) {
            const std::size_t comma = rest.find(',');
            if (starts_with(b, rest.substr(0, comma))) return Ask::stop();
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        const std::string_view brand = as_text(b.first(4));
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> KINDS = {{
            {"heic", "heic"}, {"heix", "heic"}, {"hevc", "heic"}, {"hevx", "heic"}, {"heim", "heic"}, {"heis", "heic"},
            {"mif1", "heic"}, {"msf1", "heic"}, {"avif", "avif"}, {"avis", "avif"}, {"M4V ", "m4v"}, {"M4VH", "m4v"}, {"M4VP", "m4v"},
        }};
        // The brand refines the extension and category: "heix" gives heic under Images, "M4V "
        // gives m4v under Videos. A brand that is not listed leaves both fields untouched.
        for (const auto& [b4, ext] : KINDS) {
            if (brand == b4) {
                kind_ext = ext;
                kind_category = ext == "m4v" ? "Videos" : "Images";
            }
        }
        // Only three characters are compared because the fourth differs between releases of the
        // format, as in 3gp4 and 3gp5.
        if (brand.substr(0, 3) == "3gp" || brand.substr(0, 3) == "3gg" || brand.substr(0, 3) == "3ge") {
            kind_ext = "3gp";
            kind_category = "Videos";
        }
        confirmed = true;
        return after_box(0, box_);
    }

    Ask after_box(std::uint64_t at, std::uint64_t size) {
        // The size is compared first, which makes cap_ - size valid. Adding at + size directly
        // could wrap with a 64-bit size from the file.
        if (size > cap_ || at > cap_ - size) return Ask::stop();  // past the maximum: the file ends before it
        state_ = State::box;
        // Each box end is put forward as the file's end before the next header is read, so a stop
        // in next() leaves the file with its last whole box.
        return may_end_at(at + size, Ask::read(at + size, 8));
    }

    State state_ = State::ftyp;
    std::string_view excluded_;
    std::string_view own_brand_;
    std::uint64_t cap_;
    std::uint64_t box_ = 0;
};

// ---------------------------------------------------------------------------------------------
// ZIP: the records in turn by their lengths (local headers and their data, central directory
// headers, ZIP64 end records, the signature), to the end-of-central-directory record and its
// comment. A member whose sizes follow its data (flag bit 3) or stand in ZIP64 fields sends the
// walk on to the first end-of-central-directory record. A record that is not where the one
// before says breaks the archive there: the rest of a leftover archive is other data.
class ZipWalker final : public Walker {
public:
    explicit ZipWalker(std::uint64_t cap) : cap_(cap) {}
    Ask first() override { return Ask::read(0, 30); }
    Ask next(ByteView got, std::uint64_t at) override {
        switch (state_) {
        case State::first: {
            const std::uint16_t method = le16(got, 8);
            const std::uint16_t name = le16(got, 26);
            static constexpr std::array<std::uint16_t, 11> METHODS = {0, 1, 6, 8, 9, 12, 14, 93, 95, 98, 99};
            // These checks apply to the first member only, where they tell an archive from a
            // chance signature. Later members are already vouched for by standing exactly where
            // the one before ends.
            if ((got[4] > 63) || name == 0 || name > 4096 || std::find(METHODS.begin(), METHODS.end(), method) == METHODS.end())
                return Ask::stop();
            confirmed = true;
            return local(got, at);
        }
        case State::signature:
            return record(got, at);
        case State::local:
            return local(got, at);
        case State::central:
            // A central directory header is 46 bytes plus name, extra field and comment, each with
            // its own length.
            return then(at + 46 + le16(got, 28) + le16(got, 30) + le16(got, 32));
        case State::zip64_end:
            // Checked before the addition so that a huge 64-bit value cannot wrap the position.
            // The size counts from the end of its own field: 44 gives a record of 12 + 44 = 56
            // bytes.
            if (le64(got, 4) > cap_) return Ask::stop();
            return then(at + 12 + le64(got, 4));
        case State::signature_record:
            return then(at + 6 + le16(got, 4));
        case State::end:
            return Ask::end(at + 22 + le16(got, 20));
        }
        return Ask::stop();
    }

private:
    enum class State : std::uint8_t { first, signature, local, central, zip64_end, signature_record, end };

    Ask local(ByteView got, std::uint64_t at) {
        const std::uint32_t size = le32(got, 18);
        if ((le16(got, 6) & 8) != 0 || size == 0xFFFFFFFF) {
            state_ = State::end;
            // The sizes in this header are of no use, so the walk gives up stepping and searches
            // from the end of the fixed header. The 22 bytes wanted are the whole end record,
            // which State::end then reads.
            return Ask::search(at + 30, "PK\x05\x06", 22);
        }
        // For a member at 0 with an 8-byte name, no extra field and 100 bytes of data, the next
        // record is due at 30 + 8 + 100 = 138.
        return then(at + 30 + le16(got, 26) + le16(got, 28) + size);
    }

    // The record at `pos`: its signature first.
    Ask then(std::uint64_t pos) {
        if (pos >= cap_) return Ask::stop();
        state_ = State::signature;
        return Ask::read(pos, 4);
    }

    Ask record(ByteView got, std::uint64_t at) {
        // The last two signature bytes are read as one little-endian number, so PK 03 04 becomes
        // 0x0403. The record is then asked for again from its start, with the length its fixed
        // part has.
        if (!starts_with(got, "PK")) return Ask::stop();
        const std::uint16_t kind = le16(got, 2);
        switch (kind) {
        case 0x0403: state_ = State::local; return Ask::read(at, 30);
        case 0x0201: state_ = State::central; return Ask::read(at, 46);
        case 0x0606: state_ = State::zip64_end; return Ask::read(at, 12);
        // The locator has a fixed length of 20 bytes and nothing that the walk needs, so it is
        // passed without a read.
        case 0x0706: return then(at + 20);  // the ZIP64 end locator
        case 0x0505: state_ = State::signature_record; return Ask::read(at, 6);
        case 0x0605: state_ = State::end; return Ask::read(at, 22);
        default: return Ask::stop();
        }
    }

    std::uint64_t cap_;
    State state_ = State::first;
};

// ---------------------------------------------------------------------------------------------
// Text-ended files: PDF ends at the %%EOF of its last revision (an incremental update follows an
// earlier %%EOF with more objects or a cross-reference section) and its line ending; HTML at
// </html> and its line ending.
std::uint64_t line_ending(ByteView got) {
    // The pair is tested before the single characters; otherwise the LF of a CR LF would be left
    // outside the file.
    if (starts_with(got, "\r\n")) return 2;
    return !got.empty() && (got[0] == '\r' || got[0] == '\n') ? 1 : 0;
}

class PdfWalker final : public Walker {
public:
    Ask first() override { return Ask::read(0, 8); }
    Ask next(ByteView got, std::uint64_t at) override {
        switch (state_) {
        case State::header:
            if (!starts_with(got, "%PDF-") || got[5] < '1' || got[5] > '2' || got[6] != '.') return Ask::stop();
            confirmed = true;
            return find_eof(8);
        case State::eof:
            state_ = State::eol;
            // The file may end right at the marker, so that end is put forward first and the read
            // for the line ending may come back short.
            return may_end_at(at + 5, Ask::read(at + 5, 2, true));
        case State::eol: {
            const std::uint64_t end = at + line_ending(got);
            state_ = State::peek;
            // The 40 bytes behind the line ending decide whether this was the last marker or
            // another revision follows.
            return may_end_at(end, Ask::read(end, 40, true));
        }
        case State::peek: {
            // The read began just after the line ending, so `at` is the end of the file when
            // nothing that looks like PDF comes next.
            if (!revision_follows(as_text(got))) return Ask::end(at);
            // More of the document follows, so the end put forward at the earlier marker no longer
            // holds.
            fallback = 0;
            // A short revision may end within the bytes looked at.
            const std::size_t eof = as_text(got).find("%%EOF");
            if (eof != std::string_view::npos) {
                state_ = State::eof;
                // Hands the marker to the eof state as if a search had found it. That state only
                // returns a new request, so the call goes no deeper than one level.
                return next(got.subspan(eof, 5), at + eof);
            }
            return find_eof(at + got.size());
        }
        }
        return Ask::stop();
    }

private:
    enum class State : std::uint8_t { header, eof, eol, peek };
    Ask find_eof(std::uint64_t from) {
        state_ = State::eof;
        // Kilobytes of zero bytes are no PDF text or stream: a PDF cut short ends where they begin.
        return Ask::search(from, "%%EOF", 5, 0, 4096);
    }
    // "12 0 obj" or "xref" after optional white space.
    static bool revision_follows(std::string_view t) {
        std::size_t i = 0;
        while (i < t.size() && (t[i] == ' ' || t[i] == '\r' || t[i] == '\n' || t[i] == '\t' || t[i] == '\0')) ++i;
        t = t.substr(i);
        if (t.substr(0, 4) == "xref") return true;
        // Both helpers move k over a run of characters and tell whether there was at least one.
        // They must be called in the order of the text, which the && chain below ensures.
        auto digits = [&](std::size_t& k) {
            const std::size_t s = k;
            while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
            return k > s;
        };
        auto spaces = [&](std::size_t& k) {
            const std::size_t s = k;
            while (k < t.size() && (t[k] == ' ' || t[k] == '\r' || t[k] == '\n')) ++k;
            return k > s;
        };
        std::size_t k = 0;
        // For "12 0 obj" k moves past "12", the space, "0" and the space to 5, where "obj" is
        // compared. A number alone, or text that begins with one, fails at the first missing part.
        return digits(k) && spaces(k) && digits(k) && spaces(k) && t.substr(k, 3) == "obj";
    }
    State state_ = State::header;
};

class HtmlWalker final : public Walker {
public:
    Ask first() override { return Ask::read(0, 14); }
    Ask next(ByteView got, std::uint64_t at) override {
        if (at == 0) {
            confirmed = true;
            return Ask::search(14, "</html>", 7, 0, 64);  // text holds no runs of zero bytes
        }
        // Two kinds of reply arrive here without a state to tell them apart: the tag found by the
        // search has 7 bytes, the read for the line ending at most 2.
        if (got.size() == 7 && starts_with(got, "</html>")) return may_end_at(at + 7, Ask::read(at + 7, 2, true));
        return Ask::end(at + line_ending(got));
    }
};

// ---------------------------------------------------------------------------------------------
// MP3: the ID3v2 tag by its size, then MPEG audio frames by their headers while they go on with
// the first frame's version, layer and sample rate; an ID3v1 tag right after is part of the file.
struct MpegFrame {
    // The raw codes from the header, not decoded values; the walker compares them between frames.
    std::uint8_t version = 0, layer = 0, rate = 0;
    // Whole frame in bytes, header and padding included, so adding it to the frame's position
    // gives the next one.
    std::uint32_t length = 0;
};

std::optional<MpegFrame> mpeg_frame(ByteView h) {
    if (h.size() < 4 || h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
    const std::uint8_t version = (h[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
    const std::uint8_t layer = (h[1] >> 1) & 3;    // 1: III, 2: II, 3: I
    const std::uint8_t br = h[2] >> 4;
    const std::uint8_t rate = (h[2] >> 2) & 3;
    // Refuses reserved codes and bit rates that give no length. It must stay ahead of the tables:
    // afterwards br - 1 is 0 to 13, layer - 1 is 0 to 2 and rate is 0 to 2.
    if (version == 1 || layer == 0 || br == 0 || br == 15 || rate == 3) return std::nullopt;
    static constexpr std::uint16_t V1[3][14] = {
        {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // III
        {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // II
        {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // I
    };
    static constexpr std::uint16_t V2[2][14] = {
        {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // II and III
        {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // I
    };
    static constexpr std::uint32_t RATES[3] = {44100, 48000, 32000};
    const bool v1 = version == 3;
    const std::uint32_t kbps = v1 ? V1[layer - 1][br - 1] : V2[layer == 3 ? 1 : 0][br - 1];
    // The table has the rates of version 1; version 2 uses half and 2.5 a quarter of them, so
    // 44100 becomes 22050 or 11025.
    const std::uint32_t hz = RATES[rate] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const std::uint32_t pad = (h[2] >> 1) & 1;
    std::uint32_t length = 0;
    if (layer == 3) length = (12 * kbps * 1000 / hz + pad) * 4;
    else if (layer == 1 && !v1) length = 72 * kbps * 1000 / hz + pad;
    else length = 144 * kbps * 1000 / hz + pad;
    if (length < 4) return std::nullopt;
    return MpegFrame{version, layer, rate, length};
}

class Mp3Walker final : public Walker {
public:
    Ask first() override { return Ask::read(0, 10); }
    Ask next(ByteView got, std::uint64_t at) override {
        if (at == 0) {
            // Tag versions 2 to 4 are accepted; a revision of 0xFF does not occur in a valid tag.
            if (got[3] < 2 || got[3] > 4 || got[4] == 0xFF) return Ask::stop();
            std::uint64_t size = 0;
            for (std::size_t i = 6; i < 10; ++i) {
                if (got[i] & 0x80) return Ask::stop();
                // The tag size has seven bits in each byte, with the top bit clear: 00 00 02 01 is
                // 2 * 128 + 1 = 257.
                size = size << 7 | got[i];
            }
            // The size leaves out the 10-byte header and, when flag 0x10 is set, a footer of the
            // same length. The four bytes asked for are the first frame header.
            return Ask::read(10 + size + ((got[5] & 0x10) ? 10 : 0), 4);
        }
        if (tag_) return Ask::end(at + 1);
        // Looked for only once a frame has been accepted. The tag has 128 bytes, so its last one
        // is at + 127; the end before the tag is put forward in case that byte cannot be had.
        if (confirmed && starts_with(got, "TAG")) {
            tag_ = true;
            return may_end_at(at, Ask::read(at + 127, 1));
        }
        const auto frame = mpeg_frame(got);
        if (!frame) return Ask::stop();
        // The bit rate is left out of the comparison, as it may change from frame to frame. A
        // change in the other three means that different data begins here.
        if (confirmed && (frame->version != first_.version || frame->layer != first_.layer || frame->rate != first_.rate)) return Ask::stop();
        if (!confirmed) first_ = *frame;
        confirmed = true;
        return may_end_at(at + frame->length, Ask::read(at + frame->length, 4));
    }

private:
    MpegFrame first_;
    bool tag_ = false;
};

// ---------------------------------------------------------------------------------------------
// FLAC: metadata blocks by their lengths, then frames: each begins with the sync code and a header
// whose CRC-8 holds; the last frame (the stream's sample count reached) ends where its CRC-16 does.
// FLAC's checksums: CRC-8 (polynomial 0x07) and CRC-16 (0x8005), both from 0, unreflected.
using FlacCrc8 = boost::crc_optimal<8, 0x07, 0, 0, false, false>;
using FlacCrc16 = boost::crc_optimal<16, 0x8005, 0, 0, false, false>;

std::uint8_t crc8(ByteView d) {
    FlacCrc8 crc;
    crc.process_bytes(d.data(), d.size());
    return crc.checksum();
}

class FlacWalker final : public Walker {
public:
    // 42 bytes are the 4-byte marker, a 4-byte block header and the 34 bytes of STREAMINFO, which
    // must come first.
    Ask first() override { return Ask::read(0, 42); }
    Ask next(ByteView got, std::uint64_t at) override {
        switch (state_) {
        case State::info: {
            // The remainder drops the top byte with the flag and type, leaving the 24-bit length.
            if ((got[4] & 0x7F) != 0 || be32(got, 4) % (1u << 24) != 34) return Ask::stop();
            min_frame_ = (std::uint32_t{got[12]} << 16) | (std::uint32_t{got[13]} << 8) | got[14];
            max_frame_ = (std::uint32_t{got[15]} << 16) | (std::uint32_t{got[16]} << 8) | got[17];
            // The sample rate has 20 bits and ends in the middle of a byte: 0A C4 4x gives 0xAC44
            // = 44100. The low four bits of got[21] are the top of the 36-bit sample count.
            rate_ = (std::uint32_t{got[18]} << 12) | (std::uint32_t{got[19]} << 4) | (got[20] >> 4);
            total_ = ((std::uint64_t{got[21]} & 0x0F) << 32) | be32(got, 22);
            if (rate_ == 0) return Ask::stop();
            confirmed = true;
            // The top bit marks the last metadata block, after which the first frame follows at
            // once.
            if (got[4] & 0x80) return frame_at(42);
            state_ = State::block;
            return Ask::read(42, 4);
        }
        case State::block: {
            if ((got[0] & 0x7F) == 127) return Ask::stop();
            const std::uint64_t next_at = at + 4 + (be32(got, 0) & 0xFFFFFF);
            if (got[0] & 0x80) return frame_at(next_at);
            return Ask::read(next_at, 4);
        }
        case State::frame: {
            const auto samples = frame_header(got);
            if (!samples) {
                // The first frame must stand exactly behind the metadata. Later ones are searched
                // for, and there an FF that begins no valid header is ordinary audio data.
                if (searching_) return next_frame(at + got.size());
                return Ask::stop();
            }
            searching_ = true;
            // Both counts are raised only after the header was accepted, because frame_header()
            // compares them with the number coded in the next one. The first frame must therefore
            // carry 0.
            done_ += *samples;
            ++frames_;
            fallback = 0;
            frame_at_ = at;
            // A total of 0 means that the stream does not give its sample count, so no frame can
            // be known as the last.
            if (total_ != 0 && done_ >= total_) {
                state_ = State::last;
                const std::uint64_t longest = max_frame_ == 0 ? 65536 : max_frame_;
                // Reads the frame again from its first byte, since the CRC-16 covers the header
                // too. The read may come back short when less data is left than the longest frame
                // allows.
                return Ask::read(at, static_cast<std::uint32_t>(std::clamp<std::uint64_t>(longest, 16, WalkDriver::MAX_LOOKAHEAD)), true);
            }
            return next_frame(at + got.size());
        }
        case State::last:
            return last_frame(got, at);
        }
        return Ask::stop();
    }

private:
    enum class State : std::uint8_t { info, block, frame, last };

    // The next frame begins within the longest frame the stream declares (64 KiB when it does not).
    Ask next_frame(std::uint64_t from) const {
        const std::uint64_t longest = std::clamp<std::uint64_t>(max_frame_ == 0 ? 65536 : max_frame_ + 64, 64, WalkDriver::MAX_LOOKAHEAD);
        // Stops when no frame was found within reach of the one before. It also keeps the
        // difference in the next line above zero.
        if (from >= frame_at_ + longest) return Ask::stop();
        return Ask::search(from, "\xFF", 16, static_cast<std::uint32_t>(frame_at_ + longest - from));
    }

    Ask frame_at(std::uint64_t pos) {
        state_ = State::frame;
        return Ask::read(pos, 16, true);
    }

    // The block size of a valid frame header (sync, reserved bits, coded number, CRC-8), or none.
    std::optional<std::uint64_t> frame_header(ByteView h) const {
        // The sync code and a zero bit fill the first 15 bits; the last bit of h[1] tells whether
        // block sizes vary and is read further down.
        if (h.size() < 6 || h[0] != 0xFF || (h[1] & 0xFE) != 0xF8) return std::nullopt;
        const std::uint8_t bs = h[2] >> 4;
        const std::uint8_t sr = h[2] & 0x0F;
        if (bs == 0 || sr == 15 || (h[3] & 1) || ((h[3] >> 1) & 7) == 3 || ((h[3] >> 1) & 7) == 7 || (h[3] >> 4) > 10) return std::nullopt;
        std::size_t i = 4;
        std::size_t extra = 0;  // UTF-8-like coded frame number (fixed block size) or sample number
        if ((h[i] & 0x80) == 0) extra = 0;
        else if ((h[i] & 0xE0) == 0xC0) extra = 1;
        else if ((h[i] & 0xF0) == 0xE0) extra = 2;
        else if ((h[i] & 0xF8) == 0xF0) extra = 3;
        else if ((h[i] & 0xFC) == 0xF8) extra = 4;
        else if ((h[i] & 0xFE) == 0xFC) extra = 5;
        else if (h[i] == 0xFE) extra = 6;
        else return std::nullopt;
        // Each extra byte takes one more bit from the first: with one extra byte the mask is 0x1F,
        // so C2 80 gives 2 << 6 = 128.
        std::uint64_t number = extra == 0 ? h[i] : h[i] & (0x3Fu >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            if (i + k >= h.size() || (h[i + k] & 0xC0) != 0x80) return std::nullopt;
            number = number << 6 | (h[i + k] & 0x3Fu);
        }
        const bool variable = h[1] & 1;
        // With variable block sizes the header carries the number of its first sample, otherwise
        // its frame number. Demanding the expected value rules out nearly every sync code that
        // occurs by chance in audio data.
        if (number != (variable ? done_ : frames_)) return std::nullopt;
        i += 1 + extra;
        std::uint64_t block = 0;
        // The common sizes are coded directly: 2 to 5 give 576 to 4608 samples, 8 to 15 give 256
        // to 32768, so code 12 means 4096.
        if (bs == 1) block = 192;
        else if (bs >= 2 && bs <= 5) block = 576u << (bs - 2);
        else if (bs >= 8) block = 256u << (bs - 8);
        // Codes 6 and 7 put the size less one behind the coded number, in one or two bytes: 0x0FFF
        // means 4096. A sample rate may follow it, so i has to advance in this order to arrive at
        // the CRC byte.
        if (bs == 6) { block = std::uint64_t{h[i]} + 1; i += 1; }
        if (bs == 7) { block = std::uint64_t{be16(h, i)} + 1; i += 2; }
        if (sr == 12) i += 1;
        if (sr == 13 || sr == 14) i += 2;
        if (i + 1 > h.size() || crc8(h.first(i)) != h[i]) return std::nullopt;
        return block;
    }

    // The last frame ends where the CRC-16 over its bytes, its own CRC included, comes to zero.
    Ask last_frame(ByteView got, std::uint64_t at) const {
        FlacCrc16 crc;
        for (std::size_t i = 0; i < got.size(); ++i) {
            crc.process_byte(got[i]);
            // A checksum can come to zero by chance inside the frame, so short lengths are not
            // considered: at least 9 bytes, and no fewer than the smallest frame the stream
            // declares.
            if (crc.checksum() == 0 && i >= 8 && i + 1 >= min_frame_) return Ask::end(at + i + 1);
        }
        return Ask::stop();
    }

    State state_ = State::info;
    std::uint64_t max_frame_ = 0;
    std::uint32_t rate_ = 0;
    std::uint64_t total_ = 0;
    // Samples in the frames accepted so far, which is also the number of the next frame's first
    // sample.
    std::uint64_t done_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t frame_at_ = 0;
    std::uint64_t min_frame_ = 0;
    bool searching_ = false;
};

// ---------------------------------------------------------------------------------------------
// OGG: pages by their segment tables, from the first page of a stream to the page that ends it.
class OggWalker final : public Walker {
public:
    Ask first() override { return Ask::read(0, 27); }
    Ask next(ByteView got, std::uint64_t at) override {
        // Replies alternate: the fixed 27 bytes of a page header, then its segment table, whose
        // length is only known from the header. segments_ tells which of them is due.
        if (!segments_) {
            if (!starts_with(got, "OggS") || got[4] != 0) return Ask::stop();
            if (at == 0) {
                // The first page must be marked as the beginning of a stream; its serial number
                // names the stream whose end is awaited.
                if (!(got[5] & 0x02)) return Ask::stop();
                serial_ = le32(got, 14);
            }
            page_at_ = at;
            // Pages of other streams may be mixed in. They are walked over like the rest, but
            // their end flag does not end the file.
            last_ = le32(got, 14) == serial_ && (got[5] & 0x04);
            segments_ = true;
            return Ask::read(at + 27, got[26]);
        }
        segments_ = false;
        std::uint64_t body = 0;
        // The body length is the sum of the table's bytes: 255, 255 and 10 make 520, so this page
        // has 27 + 3 + 520 = 550 bytes.
        for (const std::uint8_t s : got) body += s;
        const std::uint64_t end = page_at_ + 27 + got.size() + body;
        confirmed = true;
        if (last_) return Ask::end(end);
        return may_end_at(end, Ask::read(end, 27));
    }

private:
    bool segments_ = false;
    bool last_ = false;
    std::uint32_t serial_ = 0;
    std::uint64_t page_at_ = 0;
};

// ---------------------------------------------------------------------------------------------
// TIFF and the camera RAW files built on it: the IFD chain with its sub-IFDs and EXIF, GPS and
// interoperability IFDs; the file ends after the furthest of the IFDs, the values they point
// to, and the strips, tiles and JPEG images they list. Reads go forward only, so what lies behind
// the bytes already passed is counted by its extent and not read.
class TiffWalker final : public Walker {
public:
    explicit TiffWalker(std::uint64_t cap) : cap_(cap) {}
    Ask first() override { return Ask::read(0, 8); }
    Ask next(ByteView got, std::uint64_t at) override {
        if (at == 0 && !le_set_) {
            le_set_ = true;
            le_ = got[0] == 'I';
            const std::uint32_t ifd = u32(got, 4);
            // The first IFD cannot lie inside the 8-byte header.
            if (ifd < 8 || ifd >= cap_) return Ask::stop();
            push(ifd, Item::ifd_count, 2);
            return pop();
        }
        const Item item = current_;
        switch (item.kind) {
        case Item::ifd_count: {
            const std::uint16_t n = u16(got, 0);
            // An unlikely entry count in the first IFD refuses the file; in a later one it only
            // drops that IFD, and the walk goes on with the queue.
            if (n == 0 || n > 2000) return confirmed ? pop() : Ask::stop();
            // The size of an IFD is known only after its count, hence the second item: 10 entries
            // take 120 bytes, and the 4 more hold the offset of the next IFD.
            push(at + 2, Item::ifd, 12u * n + 4);
            return pop();
        }
        case Item::ifd:
            // Only the first IFD has to be in order for the file to be accepted. Whatever the
            // later ones contain, the extents they gave still count.
            if (!read_ifd(got, at) && !confirmed) return Ask::stop();
            confirmed = true;
            return pop();
        case Item::array:
            arrays_[item.tag] = read_array(got, item.type);
            pair_up();
            return pop();
        case Item::last:
            return Ask::end(at + 1);
        }
        return Ask::stop();
    }

private:
    struct Item {
        enum Kind : std::uint8_t { ifd_count, ifd, array, last } kind;
        std::uint64_t pos;
        std::uint32_t len;
        std::uint16_t tag = 0, type = 0;
        // Compares positions alone. With std::greater the heap then yields the item nearest to the
        // start of the file first.
        bool operator>(const Item& o) const { return pos > o.pos; }
    };

    std::uint16_t u16(ByteView d, std::size_t o) const { return le_ ? le16(d, o) : be16(d, o); }
    std::uint32_t u32(ByteView d, std::size_t o) const { return le_ ? le32(d, o) : be32(d, o); }
    static std::uint32_t type_size(std::uint16_t t) {
        static constexpr std::array<std::uint8_t, 19> SIZES = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
        return t < SIZES.size() ? SIZES[t] : 0;
    }

    void push(std::uint64_t pos, Item::Kind kind, std::uint32_t len, std::uint16_t tag = 0, std::uint16_t type = 0) {
        // The limit on pushed items ends the walk through a file whose IFDs keep naming new ones,
        // and keeps the queue small.
        if (pos >= cap_ || ++pushed_ > 4096) return;
        queue_.push_back({kind, pos, len, tag, type});
        std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
    }

    Ask pop() {
        while (!queue_.empty()) {
            std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
            current_ = queue_.back();
            queue_.pop_back();
            // An item that begins before the end of the bytes already read is dropped, as the walk
            // cannot go back. This also breaks loops, since an IFD that points to itself or an
            // earlier one lies behind passed_.
            if (current_.pos >= passed_) {
                passed_ = current_.pos + current_.len;
                return Ask::read(current_.pos, current_.len);
            }
        }
        if (!confirmed) return Ask::stop();
        // Marks the walk as finished, so that the reply to the read below is taken as the last
        // byte of the file. When everything has been passed already, the end is given at once.
        current_ = {Item::last, 0, 0};
        if (end_ > passed_) return Ask::read(end_ - 1, 1);
        return Ask::end(std::max(end_, passed_));
    }

    // Extents are cut at the limit, so a wild offset cannot put the end beyond it.
    void extend(std::uint64_t end) { end_ = std::max(end_, std::min(end, cap_)); }

    bool read_ifd(ByteView got, std::uint64_t at) {
        // The last four bytes are the offset of the next IFD and belong to no entry.
        const std::size_t n = (got.size() - 4) / 12;
        extend(at + got.size());
        bool sane = true;
        std::uint16_t prev_tag = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t e = i * 12;
            const std::uint16_t tag = u16(got, e);
            const std::uint16_t type = u16(got, e + 2);
            const std::uint32_t count = u32(got, e + 4);
            const std::uint32_t value = u32(got, e + 8);
            const std::uint32_t size = type_size(type);
            // Entries must stand in strictly rising order of their tags; random data hardly keeps
            // to that, which makes it a good test of an IFD.
            sane = sane && (i == 0 || tag > prev_tag);
            prev_tag = tag;
            if (size == 0) {
                // An unknown type in the very first entry speaks against an IFD. Further on it is
                // passed over, since its size and so its extent cannot be told.
                sane = sane && i > 0;
                continue;
            }
            const std::uint64_t bytes = std::uint64_t{size} * count;
            // Up to four bytes of data stand in the entry itself; anything larger is stored
            // elsewhere and `value` is its position. Eight 16-bit numbers are 16 bytes, so the
            // file reaches at least to value + 16.
            if (bytes > 4) extend(std::uint64_t{value} + bytes);
            // Offsets and lengths of strips (273, 279), tiles (324, 325) and an embedded JPEG
            // image (513, 514). Their contents are needed, while for other tags the extent is
            // enough.
            const bool offsets = tag == 273 || tag == 279 || tag == 324 || tag == 325 || tag == 513 || tag == 514;
            if (offsets) {
                if (bytes <= 4) arrays_[tag] = read_array(got.subspan(e + 8, 4).first(bytes), type);
                else if (count <= 65536) push(value, Item::array, static_cast<std::uint32_t>(bytes), tag, type);
            }
            const bool sub_ifds = tag == 330 || tag == 34665 || tag == 34853 || tag == 40965;
            // Arrays of sub-IFD offsets are queued under tag 330 whichever tag they came from,
            // because pair_up() follows the offsets of that tag only.
            if (sub_ifds && (type == 4 || type == 13)) {
                if (count == 1) push(value, Item::ifd_count, 2);
                // Several sub-IFDs: their offsets are read as an array.
                else if (count <= 64) push(value, Item::array, count * 4, 330, type);
            }
        }
        const std::uint32_t next_ifd = u32(got, n * 12);
        // An offset of 0 ends the chain; other values below 8 would point into the header and are
        // dropped as well.
        if (next_ifd >= 8) push(next_ifd, Item::ifd_count, 2);
        pair_up();
        return sane;
    }

    std::vector<std::uint64_t> read_array(ByteView d, std::uint16_t type) const {
        std::vector<std::uint64_t> v;
        const std::uint32_t size = type_size(type);
        // A remainder too short for a whole element is left out, and a type of size 0 gives an
        // empty list.
        for (std::size_t o = 0; size != 0 && o + size <= d.size(); o += size)
            v.push_back(size == 2 ? u16(d, o) : size == 4 ? u32(d, o) : size == 1 ? d[o] : u32(d, o));
        return v;
    }

    // Strips, tiles and JPEG images: offset plus length, for every pair known.
    void pair_up() {
        static constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 3> PAIRS = {{{273, 279}, {324, 325}, {513, 514}}};
        for (const auto& [off_tag, len_tag] : PAIRS) {
            const auto o = arrays_.find(off_tag);
            const auto l = arrays_.find(len_tag);
            // Offsets and lengths may arrive in separate reads, so a list waits in arrays_ until
            // its partner is there. Once counted, both are erased so that they cannot be paired
            // with the lists of another IFD.
            if (o == arrays_.end() || l == arrays_.end()) continue;
            for (std::size_t i = 0; i < std::min(o->second.size(), l->second.size()); ++i) extend(o->second[i] + l->second[i]);
            arrays_.erase(o);
            arrays_.erase(len_tag);
        }
        const auto subs = arrays_.find(330);
        if (subs != arrays_.end() && current_.tag == 330) {
            for (const std::uint64_t off : subs->second) push(off, Item::ifd_count, 2);
            arrays_.erase(subs);
        }
    }

    std::uint64_t cap_;
    bool le_set_ = false;
    bool le_ = true;
    std::vector<Item> queue_;
    Item current_{Item::ifd_count, 0, 0};
    // Starts behind the 8-byte header, which is read before anything is queued.
    std::uint64_t passed_ = 8;
    std::uint64_t end_ = 8;
    std::size_t pushed_ = 0;
    std::map<std::uint16_t, std::vector<std::uint64_t>> arrays_;
};

// ---------------------------------------------------------------------------------------------
// PSD / PSB: the header, the colour mode, image resource and layer sections by their lengths,
// then the image data: raw by its dimensions, RLE by its table of row byte counts.
class PsdWalker final : public Walker {
public:
    Ask first() override { return Ask::read(0, 26); }
    Ask next(ByteView got, std::uint64_t at) override {
        switch (state_) {
        case State::header: {
            const std::uint16_t version = be16(got, 4);
            channels_ = be16(got, 12);
            height_ = be32(got, 14);
            width_ = be32(got, 18);
            depth_ = be16(got, 22);
            // The signature alone is weak evidence, so each field is held to its range: six
            // reserved zero bytes, 1 to 56 channels, sides up to 300000, four known depths and a
            // colour mode up to 9.
            if ((version != 1 && version != 2) || be32(got, 6) != 0 || be16(got, 10) != 0 || channels_ == 0 || channels_ > 56 ||
                height_ == 0 || width_ == 0 || height_ > 300000 || width_ > 300000 ||
                (depth_ != 1 && depth_ != 8 && depth_ != 16 && depth_ != 32) || be16(got, 24) > 9) {
                return Ask::stop();
            }
            psb_ = version == 2;
            confirmed = true;
            state_ = State::colour;
            return Ask::read(26, 4);
        }
        case State::colour:
            state_ = State::resources;
            // Each section begins with its own length, which does not count the length field.
            // Reading just the next field passes over the content.
            return Ask::read(at + 4 + be32(got, 0), 4);
        case State::resources:
            state_ = State::layers;
            // The layer section is the one whose length field grows to 8 bytes in a PSB;
            // got.size() in the next state stands for that width.
            return Ask::read(at + 4 + be32(got, 0), psb_ ? 8 : 4);
        case State::layers:
            state_ = State::compression;
            return Ask::read(at + got.size() + (psb_ ? be64(got, 0) : be32(got, 0)), 2);
        case State::compression: {
            const std::uint16_t method = be16(got, 0);
            // Channels are stored one after the other, so there are as many rows as channels times
            // height.
            const std::uint64_t rows = std::uint64_t{channels_} * height_;
            // Each row is rounded up to whole bytes: 10 pixels of depth 1 take (10 + 7) / 8 = 2.
            if (method == 0) return Ask::end(at + 2 + rows * ((std::uint64_t{width_} * depth_ + 7) / 8));
            if (method != 1) return Ask::stop();
            counts_left_ = rows;
            data_ = 0;
            // The table has one byte count for each row, and the packed data begins where it ends.
            table_end_ = at + 2 + rows * (psb_ ? 4 : 2);
            return counts(at + 2);
        }
        case State::counts:
            for (std::size_t o = 0; o + (psb_ ? 4 : 2) <= got.size(); o += psb_ ? 4 : 2) data_ += psb_ ? be32(got, o) : be16(got, o);
            return counts(at + got.size());
        }
        return Ask::stop();
    }

private:
    enum class State : std::uint8_t { header, colour, resources, layers, compression, counts };
    // Reads the table in parts of at most 16384 counts: 30000 rows take one read of 16384 and one
    // of 13616. counts_left_ falls when a part is asked for, but this method is called again only
    // after that part has been added to data_, so the sum is complete when 0 is met.
    Ask counts(std::uint64_t pos) {
        if (counts_left_ == 0) return Ask::end(table_end_ + data_);
        const std::uint64_t width = psb_ ? 4 : 2;
        const std::uint64_t n = std::min<std::uint64_t>(counts_left_, 16384);
        counts_left_ -= n;
        state_ = State::counts;
        return Ask::read(pos, static_cast<std::uint32_t>(n * width));
    }
    State state_ = State::header;
    std::uint16_t channels_ = 0, depth_ = 0;
    std::uint32_t height_ = 0, width_ = 0;
    bool psb_ = false;
    std::uint64_t counts_left_ = 0, data_ = 0, table_end_ = 0;
};

// ---------------------------------------------------------------------------------------------
// RTF: group braces (escaped ones aside) down to the brace that closes the first group.
class RtfWalker final : public Walker {
public:
    Ask first() override { return Ask::read(0, 6); }
    Ask next(ByteView got, std::uint64_t at) override {
        if (at == 0) {
            confirmed = true;
            // The opening brace of the file lies in the six bytes already read, so the count
            // starts at 1 and the search behind them.
            depth_ = 1;
            return Ask::search_any(6, "{}\\");
        }
        if (escaped_) {
            escaped_ = false;
            return Ask::search_any(at + 1, "{}\\");
        }
        if (got[0] == '\\') {
            escaped_ = true;
            return Ask::read(at + 1, 1);
        }
        depth_ += got[0] == '{' ? 1 : -1;
        // The walk ends the moment the count comes to zero, so a surplus closing brace can never
        // make it negative.
        if (depth_ == 0) return Ask::end(at + 1);
        return Ask::search_any(at + 1, "{}\\");
    }

private:
    std::int64_t depth_ = 0;
    bool escaped_ = false;
};

// ---------------------------------------------------------------------------------------------
// RAR: blocks by their sizes up to the end-of-archive block, in the 1.5-4.x and in the 5.0 format.
std::optional<std::pair<std::uint64_t, std::size_t>> vint(ByteView d, std::size_t at) {
    std::uint64_t v = 0;
    // Seven bits in each byte, lowest group first, with the top bit set while more follow: 96 01
    // is 0x16 + 128 = 150 in 2 bytes. Nothing is returned if the number does not end within 10
    // bytes or within the data.
    for (std::size_t i = 0; i < 10 && at + i < d.size(); ++i) {
        v |= std::uint64_t{d[at + i] & 0x7Fu} << (7 * i);
        if (!(d[at + i] & 0x80)) return std::make_pair(v, i + 1);
    }
    return std::nullopt;
}

class RarWalker final : public Walker {
public:
    explicit RarWalker(std::uint64_t cap) : cap_(cap) {}
    Ask first() override { return Ask::read(0, 8, true); }
    Ask next(ByteView got, std::uint64_t at) override {
        if (at == 0 && !started_) {
            started_ = true;
            // The older signature has 7 bytes and ends in 0, the 5.0 one has 8 and ends in 1, 0.
            // The first block begins right behind, and all later calls depend on v5_ for its
            // layout.
            if (got.size() >= 7 && got[6] == 0x00) return Ask::read(7, 11, true);
            if (got.size() >= 8 && got[6] == 0x01 && got[7] == 0x00) {
                v5_ = true;
                return Ask::read(8, 32, true);
            }
            return Ask::stop();
        }
        std::uint64_t size = 0;
        bool last = false;
        if (!v5_) {
            if (got.size() < 7) return Ask::stop();
            const std::uint8_t type = got[2];
            const std::uint16_t flags = le16(got, 3);
            size = le16(got, 5);
            if (type < 0x72 || type > 0x7B || size < 7) return Ask::stop();
            // The flag says that data follows the header, with its length in the next four bytes.
            // The header size alone would lead into the middle of that data.
            if ((flags & 0x8000) && type != 0x7B) {
                if (got.size() < 11) return Ask::stop();
                size += le32(got, 7);
            }
            last = type == 0x7B;
            // The first block must be the archive header: type 0x73 here, type 1 in the 5.0
            // format.
            if (!confirmed && type != 0x73) return Ask::stop();
        } else {
            // The header size stands behind a 4-byte checksum and counts from the type field on.
            const auto hsize = vint(got, 4);
            if (!hsize || hsize->first == 0 || hsize->first > (1u << 21)) return Ask::stop();
            std::size_t i = 4 + hsize->second;
            const auto type = vint(got, i);
            if (!type || type->first < 1 || type->first > 5) return Ask::stop();
            i += type->second;
            const auto flags = vint(got, i);
            if (!flags) return Ask::stop();
            i += flags->second;
            // With a size field of one byte and a value of 20 the block header takes 4 + 1 + 20 =
            // 25 bytes; data announced below is added to that.
            size = 4 + hsize->second + hsize->first;
            // The size of the extra area is already part of the header size. It is read only to
            // get to the data size behind it.
            if (flags->first & 1) {
                const auto extra = vint(got, i);
                if (!extra) return Ask::stop();
                i += extra->second;
            }
            if (flags->first & 2) {
                const auto data = vint(got, i);
                if (!data) return Ask::stop();
                size += data->first;
            }
            last = type->first == 5;
            if (!confirmed && type->first != 1) return Ask::stop();
        }
        confirmed = true;
        // A block that would pass the limit ends the file there, marked as truncated, since the
        // archive is known to be longer. The order of the tests keeps cap_ - size from wrapping.
        if (size > cap_ || at > cap_ - size) return Ask::end(cap_, true);
        if (last) return Ask::end(at + size);
        return Ask::read(at + size, v5_ ? 32 : 11, true);
    }

private:
    std::uint64_t cap_;
    bool started_ = false;
    bool v5_ = false;
};

}  // namespace

// The caller owns the new walker, which has no state from earlier files. The texts in `options`
// may be held as views by the walkers for declared lengths and ISO media, so they should outlive
// the result. A value outside the listed kinds gives a null pointer.
std::unique_ptr<Walker> make_walker(WalkKind kind, const WalkOptions& options, std::uint64_t cap) {
    switch (kind) {
    case WalkKind::mp3: return std::make_unique<Mp3Walker>();
    case WalkKind::riff:
    case WalkKind::sqlite:
    case WalkKind::seven_zip: return std::make_unique<DeclaredWalker>(kind, options.riff_form, cap);
    case WalkKind::flac: return std::make_unique<FlacWalker>();
    case WalkKind::mp4: return std::make_unique<IsoMediaWalker>(options.excluded_brands, options.own_brand, cap);
    case WalkKind::ogg: return std::make_unique<OggWalker>();
    case WalkKind::jpeg: return std::make_unique<JpegWalker>();
    case WalkKind::png: return std::make_unique<PngWalker>();
    case WalkKind::gif: return std::make_unique<GifWalker>();
    case WalkKind::bmp: return std::make_unique<BmpWalker>(cap);
    case WalkKind::tiff: return std::make_unique<TiffWalker>(cap);
    case WalkKind::psd: return std::make_unique<PsdWalker>();
    case WalkKind::pdf: return std::make_unique<PdfWalker>();
    case WalkKind::rtf: return std::make_unique<RtfWalker>();
    case WalkKind::html: return std::make_unique<HtmlWalker>();
    case WalkKind::zip: return std::make_unique<ZipWalker>(cap);
    case WalkKind::rar: return std::make_unique<RarWalker>(cap);
    }
    return nullptr;
}

}  // namespace ravlen
