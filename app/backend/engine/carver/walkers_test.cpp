/*
 * Runs walkers over small files built in memory and checks whether each file ended or was
 * rejected, the length found and whether it was cut. The tests hand tables of cases to check(),
 * which walks every file once whole and then again in pieces through walk_in_pieces(). The whole
 * walk is compared with the table, the piecewise walks with the whole one. Many files have other
 * bytes behind their real end, so the length must come from the structure and not from the input's
 * size.
 */
#include "carver/walkers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "carver/test_files.h"

namespace ravlen {
namespace {

using namespace test_files;

// ------------------------------------------------------------------------------- running
struct Result {
    WalkVerdict::State state;
    std::uint64_t end;
    bool truncated;
};

// The last piece is shortened to what is left: 10 bytes in pieces of 7 arrive as 7 and 3. `piece`
// must not be 0, or the loop would not advance.
WalkDriver walk_in_pieces(WalkKind kind, const Bytes& file, std::size_t piece, const WalkOptions& options, std::uint64_t cap) {
    WalkDriver d(make_walker(kind, options, cap), cap);
    for (std::size_t at = 0; at < file.size(); at += piece) d.feed(ByteView(file).subspan(at, std::min(piece, file.size() - at)));
    d.finish();
    return d;
}

// One table row, filled in member order; a row that sets `options` has to spell out `truncated` as
// well. For a rejected file check() does not compare `end` with the row, so the 0 written there is
// a filler.
struct Case {
    const char* name;
    WalkKind kind;
    Bytes file;
    WalkVerdict::State state;
    std::uint64_t end;  // ended: the length found
    bool truncated = false;
    WalkOptions options = {};
};

constexpr auto ENDED = WalkVerdict::ended;
constexpr auto REJECTED = WalkVerdict::rejected;

// Every case is walked whole and in pieces of several sizes: the verdict, where it was decided
// and where the file was confirmed must not depend on the pieces.
void check(const std::vector<Case>& cases, std::uint64_t cap = 1u << 30) {
    for (const auto& c : cases) {
        const WalkDriver whole = walk_all(make_walker(c.kind, c.options, cap), cap, c.file);
        EXPECT_EQ(whole.verdict().state, c.state) << c.name;
        if (c.state == ENDED) {
            EXPECT_EQ(whole.verdict().end, c.end) << c.name;
            EXPECT_EQ(whole.verdict().truncated, c.truncated) << c.name;
        }
        // Pieces of 1 byte split every multi-byte field and marker; the other sizes move the
        // borders elsewhere. Rejected cases are compared in full here, since both sides come from
        // a walk.
        for (const std::size_t piece : {1, 2, 3, 7, 64}) {
            const WalkDriver d = walk_in_pieces(c.kind, c.file, piece, c.options, cap);
            EXPECT_EQ(d.verdict().state, whole.verdict().state) << c.name << " piece " << piece;
            EXPECT_EQ(d.verdict().end, whole.verdict().end) << c.name << " piece " << piece;
            EXPECT_EQ(d.verdict().truncated, whole.verdict().truncated) << c.name << " piece " << piece;
            EXPECT_EQ(d.verdict().decided_at, whole.verdict().decided_at) << c.name << " piece " << piece;
            EXPECT_EQ(d.confirmed_at(), whole.confirmed_at()) << c.name << " piece " << piece;
        }
    }
}

Bytes junk(std::size_t n) { return Bytes(n, 0x41); }
Bytes cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

TEST(Walkers, Jpeg) {
    const Bytes plain = jpeg();
    // C4 marks a Huffman table segment, which may stand between scans, so the marker after the
    // first scan must not end the file.
    Bytes progressive = SOI + app0() + sos() + scan_data() + segment(0xC4, Bytes(20, 3)) + sos() + scan_data() + EOI;
    Bytes fill = SOI + app0() + sos() + scan_data() + Bytes{0xFF, 0xFF} + EOI;
    // The bad marker and the junk make 12 bytes, hence the expected cut at broken.size() - 12.
    Bytes broken = SOI + app0() + sos() + scan_data() + Bytes{0xFF, 0x01} + junk(10);
    const Bytes photo = exif_photo();
    // The length announced here has to be that of the `plain` appended below; motion_photo(60)
    // pairs with video(60) in the same way.
    const Bytes mpf = mpf_photo(static_cast<std::uint32_t>(plain.size()));
    const Bytes motion = motion_photo(60);
    // In the cleared-space case a complete JPEG follows the 9000 zeros, and a walk that ran
    // through them would reach its EOI. A promised second image or video that is absent leaves the
    // file ending uncut at its own end, but a video that breaks off after 30 bytes gives a
    // truncated one.
    check({
        {"plain, junk after", WalkKind::jpeg, plain + junk(50), ENDED, plain.size()},
        {"EXIF thumbnail passed over", WalkKind::jpeg, photo + junk(9), ENDED, photo.size()},
        {"progressive: a table between scans", WalkKind::jpeg, progressive + junk(3), ENDED, progressive.size()},
        {"fill byte before EOI", WalkKind::jpeg, fill, ENDED, fill.size()},
        {"broken scan: cut at the bad marker", WalkKind::jpeg, broken, ENDED, broken.size() - 12, true},
        {"scan into cleared space: cut where the zeros begin", WalkKind::jpeg, SOI + app0() + sos() + Bytes(100, 0x11) + Bytes(9000, 0) + plain,
         ENDED, 2 + 18 + 10 + 100, true},
        {"cut by the end of the source", WalkKind::jpeg, cut(plain, 100), ENDED, 100, true},
        {"no segment after SOI", WalkKind::jpeg, Bytes{0xFF, 0xD8, 0xFF, 0x00, 0, 0}, REJECTED, 0},
        {"segment length below 2", WalkKind::jpeg, Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 1, 0, 0}, REJECTED, 0},
        {"MPF second image follows", WalkKind::jpeg, mpf + plain + junk(20), ENDED, mpf.size() + plain.size()},
        {"MPF second image missing", WalkKind::jpeg, mpf + junk(400), ENDED, mpf.size()},
        {"motion photo video", WalkKind::jpeg, motion + video(60) + junk(20), ENDED, motion.size() + 60},
        {"motion photo without its video", WalkKind::jpeg, motion + junk(100), ENDED, motion.size()},
        {"motion photo video cut", WalkKind::jpeg, motion + cut(video(60), 30), ENDED, motion.size() + 30, true},
    });
}

TEST(Walkers, ImagesAndRawContainers) {
    // 33 bytes are the PNG signature (8) and the IHDR chunk (25). The next chunk's length and type
    // (8) and 10 data bytes bring the file to 51, the end expected below, though the length field
    // promises 10000.
    Bytes long_idat = cut(png(), 33);  // an IDAT chunk of 1000 bytes of which 10 are left
    put_be32(long_idat, 10000);
    put(long_idat, "IDAT");
    long_idat.resize(long_idat.size() + 10, 0x22);
    Bytes dark_palette = cut(png(), 33);  // a palette of black entries before the image data
    put_be32(dark_palette, 768);
    put(dark_palette, "PLTE");
    // 768 palette bytes and 4 for the CRC, all zero: a run inside a chunk that must not pass for
    // cleared space.
    dark_palette.resize(dark_palette.size() + 772, 0);
    const Bytes rest = png();
    dark_palette.insert(dark_palette.end(), rest.begin() + 33, rest.end());
    const Bytes t = tiff();
    Bytes mm = bytes("MM");  // IFD0 at 8: the strip at 38, 22 bytes
    // Header 8, entry count 2, two entries of 12 and the next-IFD offset 4 make 38, where the
    // strip starts. Tag 0x0111 holds its offset and 0x0117 its length.
    put(mm, Bytes{0, 42, 0, 0, 0, 8, 0, 2, 0x01, 0x11, 0, 4, 0, 0, 0, 1, 0, 0, 0, 38, 0x01, 0x17, 0, 4, 0, 0, 0, 1, 0, 0, 0, 22, 0, 0, 0, 0});
    mm.resize(60, 's');
    // Literals with NUL bytes get an explicit length, because a string_view made from the pointer
    // alone stops at the first NUL. A bad start, such as a zero width, rejects the file; damage
    // after a good start ends it with `truncated` set.
    check({
        {"PNG, other end markers in its data", WalkKind::png, png() + junk(30), ENDED, png().size()},
        {"PNG cut inside its image data, then cleared space", WalkKind::png, long_idat + Bytes(12000, 0) + png(), ENDED, 51, true},
        {"PNG with a black palette", WalkKind::png, dark_palette + junk(10), ENDED, dark_palette.size()},
        {"PNG without IHDR", WalkKind::png, cut(png(), 8) + junk(40), REJECTED, 0},
        {"PNG chunk type not letters", WalkKind::png, cut(png(), 33) + Bytes(20, 0), ENDED, 33, true},
        {"GIF with 00 3B in its image data", WalkKind::gif, gif() + junk(5), ENDED, gif().size()},
        {"GIF of zero width", WalkKind::gif, bytes(std::string_view("GIF89a\0\0\1\0\0\0\0", 13)) + junk(9), REJECTED, 0},
        {"BMP", WalkKind::bmp, bmp() + junk(30), ENDED, 70},
        {"BMP with two planes", WalkKind::bmp, bmp(2), REJECTED, 0},
        {"BMP of 12 bits", WalkKind::bmp, bmp(1, 12), REJECTED, 0},
        {"TIFF: strip, EXIF IFD, thumbnail after all", WalkKind::tiff, t + junk(40), ENDED, t.size()},
        {"TIFF cut before its thumbnail", WalkKind::tiff, cut(t, 420), ENDED, 420, true},
        {"TIFF whose first IFD is empty", WalkKind::tiff, bytes(std::string_view("II*\0\x08\0\0\0\0\0", 10)) + junk(20), REJECTED, 0},
        {"big-endian TIFF", WalkKind::tiff, mm + junk(10), ENDED, 60},
        {"TIFF with its IFD after the data", WalkKind::tiff, tiff_ifd_last() + junk(10), ENDED, tiff_ifd_last().size()},
        {"PSD raw image data", WalkKind::psd, psd_raw() + junk(10), ENDED, psd_raw().size()},
        {"PSD RLE rows", WalkKind::psd, psd_rle() + junk(10), ENDED, psd_rle().size()},
        {"PSD of 0 channels", WalkKind::psd, cut(psd_raw(), 12) + Bytes(30, 0), REJECTED, 0},
    });
}

TEST(Walkers, Audio) {
    const Bytes with_tag = mp3();
    const Bytes without_tag = mp3(false);
    Bytes id3_only = cut(mp3(), 30) + junk(500);
    // A frame of another sample rate after the first ones ends the file before it.
    Bytes other_rate = without_tag + Bytes{0xFF, 0xFB, 0x94, 0x64} + junk(400);
    const Bytes fl = flac();
    // In the FLAC file without STREAMINFO the block header 81 00 00 22 means last block, type 1,
    // 34 bytes: STREAMINFO's length, but its type would be 0. Cut at 100, a FLAC file ends at 90,
    // where the unfinished frame begins. The page appended in the first OGG case is not part of
    // the expected length.
    check({
        {"MP3 with ID3v1", WalkKind::mp3, with_tag + junk(30), ENDED, with_tag.size()},
        {"MP3 frames until they stop", WalkKind::mp3, without_tag + junk(30), ENDED, without_tag.size()},
        {"MP3 frame of another rate", WalkKind::mp3, other_rate, ENDED, without_tag.size()},
        {"ID3 tag with no frame after it", WalkKind::mp3, id3_only, REJECTED, 0},
        {"MP3 at the end of the source", WalkKind::mp3, without_tag, ENDED, without_tag.size()},
        {"FLAC: frames by sync and CRC, the last by its CRC-16", WalkKind::flac, fl + junk(30), ENDED, fl.size()},
        {"FLAC whose last frame is cut: ends where that frame begins", WalkKind::flac, cut(fl, 100) + Bytes(70000, 0x11), ENDED, 90, true},
        {"FLAC whose frames stop: cut after the last frame header found", WalkKind::flac, cut(fl, 60) + Bytes(70000, 0x11), ENDED, 58, true},
        {"FLAC without STREAMINFO", WalkKind::flac, bytes(std::string_view("fLaC\x81\0\0\x22", 8)) + Bytes(40, 0), REJECTED, 0},
        {"OGG to its last page", WalkKind::ogg, ogg() + ogg_page(2, 9, 20), ENDED, ogg().size()},
        {"OGG pages stopping early", WalkKind::ogg, cut(ogg(), 58 + 228) + junk(40), ENDED, 58 + 228},
        {"OGG not at a stream's first page", WalkKind::ogg, ogg_page(0, 7, 30), REJECTED, 0},
    });
}

TEST(Walkers, DocumentsAndArchives) {
    const Bytes p = pdf();
    const std::string text(p.begin(), p.end());
    // Finds the first %%EOF, which closes the first revision; 6 is its 5 characters and the line
    // break.
    const std::size_t first_end = text.find("%%EOF") + 6;
    const Bytes first_revision = cut(p, first_end);
    // The short update adds 5 + 6 = 11 bytes to first_end. The PDF cut at 30 must not run over the
    // zeros to the %%EOF of the PDF behind them. The ZIP cut at 80 ends at 112, 32 bytes into the
    // junk.
    check({
        {"PDF with an incremental update", WalkKind::pdf, p + junk(60), ENDED, p.size()},
        {"PDF one revision, junk after", WalkKind::pdf, first_revision + junk(60), ENDED, first_end},
        {"PDF at the end of the source", WalkKind::pdf, p, ENDED, p.size()},
        {"PDF update ending within the look past %%EOF", WalkKind::pdf, first_revision + bytes("xref\n%%EOF\n") + junk(60), ENDED,
         first_end + 11},
        {"PDF with no %%EOF", WalkKind::pdf, cut(p, 30), ENDED, 30, true},
        {"PDF cut short, then cleared space and another PDF", WalkKind::pdf, cut(p, 30) + Bytes(5000, 0) + p, ENDED, 30, true},
        {"RTF groups and escaped braces", WalkKind::rtf, rtf() + bytes("}}}"), ENDED, rtf().size()},
        {"HTML with its line ending", WalkKind::html, html() + junk(4), ENDED, html().size()},
        {"RAR 4 blocks to the end block", WalkKind::rar, rar4() + junk(20), ENDED, rar4().size()},
        {"RAR 5 blocks to the end block", WalkKind::rar, rar5() + junk(20), ENDED, rar5().size()},
        {"RAR without a main header", WalkKind::rar, cut(rar4(), 7) + Bytes(20, 0), REJECTED, 0},
        {"ZIP records to the end record", WalkKind::zip, zip() + junk(20), ENDED, 231},
        {"ZIP member with its sizes after the data", WalkKind::zip, zip(true) + junk(20), ENDED, 231},
        {"ZIP leftover: a member's data runs into other data", WalkKind::zip, cut(zip(), 80) + junk(200), ENDED, 112, true},
    });
}

TEST(Walkers, IsoMediaBrandsNameTheKind) {
    struct Brand {
        std::string_view brand, ext, category;
    };
    for (const Brand& b : {Brand{"heic", "heic", "Images"}, Brand{"mif1", "heic", "Images"}, Brand{"avif", "avif", "Images"},
                           Brand{"M4V ", "m4v", "Videos"}, Brand{"3gp5", "3gp", "Videos"}, Brand{"isom", "", ""}}) {
        // iso() gives 40 bytes here. The 8 behind them are as long as a box header but must not
        // count as another box.
        const Bytes f = iso(b.brand) + junk(8);
        const WalkDriver d = walk_all(make_walker(WalkKind::mp4, {}, 1000), 1000, f);
        EXPECT_EQ(d.verdict().end, 40u) << b.brand;
        EXPECT_EQ(d.kind_ext(), b.ext) << b.brand;
        EXPECT_EQ(d.kind_category(), b.category) << b.brand;
    }
    // A brand belongs to one row: the rows that name one own every brand beginning with it, the
    // row for the rest leaves those out.
    const WalkOptions general{{}, "qt  ,M4A", {}};
    // The second member lists brand beginnings the row refuses, the third those it owns, so M4A
    // covers M4AB.
    const WalkOptions audio{{}, {}, "M4A"};
    check({{"brand excluded by the row", WalkKind::mp4, iso("qt  "), REJECTED, 0, false, general},
           {"brand beginning excluded by the row", WalkKind::mp4, iso("M4AB"), REJECTED, 0, false, general},
           {"brand beginning the row owns", WalkKind::mp4, iso("M4AB"), ENDED, 40, false, audio},
           {"brand the row does not own", WalkKind::mp4, iso("isom"), REJECTED, 0, false, audio}});
    // A 64-bit ftyp size: its brand stands past where the other rows' headers look, so the general
    // row keeps it and an owning row, whose header matched size bytes, has none.
    const Bytes mdat = iso("isom");
    // A 32-bit size of 1 says that a 64-bit size follows the type, here 24, which moves the brand
    // from offset 8 to 16. The 24 bytes of mdat bring the file to 48. The literal is split before
    // ftyp because its f would join the hex escape.
    const Bytes large = bytes(std::string_view("\x00\x00\x00\x01" "ftyp" "\x00\x00\x00\x00\x00\x00\x00\x18" "M4A \x00\x00\x00\x00", 24)) +
                        Bytes(mdat.begin() + 16, mdat.end());
    check({{"64-bit ftyp, general row", WalkKind::mp4, large, ENDED, 48, false, general},
           {"64-bit ftyp, owning row", WalkKind::mp4, large, REJECTED, 0, false, audio}});
}

TEST(Walkers, CapsAndDriverLimits) {
    // The maximum size: a JPEG scan that goes on is cut there; a box past it ends the file before it.
    Bytes endless = SOI + app0() + sos() + Bytes(5000, 0x11);
    check({{"JPEG cut at the cap", WalkKind::jpeg, endless, ENDED, 1000, true}}, 1000);
    Bytes big_box = iso("isom");
    // Lowest byte of the big-endian size at offset 16. The box would reach to 216, so the file
    // ends at 16, after ftyp, and is not marked truncated.
    big_box[19] = 200;  // mdat of 200 bytes, past a cap of 100
    check({{"box past the cap", WalkKind::mp4, big_box, ENDED, 16}}, 100);
}

}  // namespace
}  // namespace ravlen
