#include "carver/carver.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "carver/header_search.h"
#include "carver/reference_carver.h"
#include "carver/test_files.h"

namespace ravlen {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

Bytes raw(std::string_view s) { return Bytes(s.begin(), s.end()); }
void put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void put_le32(Bytes& out, std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
void put_be32(Bytes& out, std::uint32_t v) { for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
void put_le64(Bytes& out, std::uint64_t v) { for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
// 'U' starts no header and is part of no footer.
void fill_to(Bytes& out, std::size_t size) { out.resize(std::max(out.size(), size), 'U'); }

void put_le16(Bytes& out, std::uint16_t v) { for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }

// A JPEG whose markers hold together: SOI, APP0, SOS, entropy-coded filler, EOI.
Bytes jpeg_file(std::size_t size) {
    Bytes f = raw("\xFF\xD8\xFF\xE0");
    put(f, std::string_view("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16));
    put(f, std::string_view("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10));
    fill_to(f, size - 2);
    put(f, "\xFF\xD9");
    return f;
}
// IHDR, one IDAT chunk of filler, IEND.
Bytes png_file(std::size_t size) {
    Bytes f = raw("\x89PNG\r\n\x1A\n");
    put(f, std::string_view("\x00\x00\x00\x0DIHDR", 8));
    fill_to(f, 33);
    put_be32(f, static_cast<std::uint32_t>(size - 57));
    put(f, "IDAT");
    fill_to(f, size - 12);
    put(f, std::string_view("\x00\x00\x00\x00IEND\xAE\x42\x60\x82", 12));
    return f;
}
// A 1x1 screen, a comment extension of filler in sub-blocks, the trailer.
Bytes gif_file(std::size_t size) {  // size >= 17
    Bytes f = raw("GIF89a");
    put(f, std::string_view("\x01\x00\x01\x00\x00\x00\x00\x21\xFE", 9));
    std::size_t left = size - f.size() - 2;
    while (left > 0) {
        std::size_t n = std::min<std::size_t>(255, left - 1);
        if (left - 1 - n == 1) --n;  // never leave a single byte, which cannot be a sub-block
        f.push_back(static_cast<std::uint8_t>(n));
        fill_to(f, f.size() + n);
        left -= n + 1;
    }
    put(f, std::string_view("\x00\x3B", 2));
    return f;
}
Bytes riff_file(std::string_view form, std::uint32_t declared, std::size_t size) {
    Bytes f = raw("RIFF");
    put_le32(f, declared);
    put(f, form);
    fill_to(f, size);
    return f;
}
// A 1x1 24-bit BMP with a 40-byte DIB header.
Bytes bmp_file(std::uint32_t declared, std::size_t size) {
    Bytes f = raw("BM");
    put_le32(f, declared);
    put_le32(f, 0);
    put_le32(f, 54);
    put_le32(f, 40);
    put_le32(f, 1);
    put_le32(f, 1);
    put_le16(f, 1);
    put_le16(f, 24);
    put_le32(f, 0);
    f.resize(54, 0);
    fill_to(f, size);
    return f;
}
Bytes sqlite_file(std::uint16_t page_field, std::uint32_t pages, std::size_t size) {
    Bytes f = raw(std::string_view("SQLite format 3\x00", 16));
    f.push_back(static_cast<std::uint8_t>(page_field >> 8));
    f.push_back(static_cast<std::uint8_t>(page_field));
    fill_to(f, 28);
    put_be32(f, pages);
    fill_to(f, size);
    return f;
}
Bytes seven_zip_file(std::uint64_t next_offset, std::uint64_t next_size, std::size_t size) {
    Bytes f = raw("7z\xBC\xAF\x27\x1C");
    fill_to(f, 12);
    put_le64(f, next_offset);
    put_le64(f, next_size);
    fill_to(f, size);
    return f;
}
void put_box(Bytes& f, std::string_view type, std::uint32_t size, bool large = false) {
    const std::size_t at = f.size();
    if (large) {
        put_be32(f, 1);
        put(f, type);
        put_be32(f, 0);
        put_be32(f, size);
    } else {
        put_be32(f, size);
        put(f, type);
    }
    fill_to(f, at + size);
}
// An ISO media file: a 20-byte ftyp box with the brand, then moov and mdat boxes.
Bytes mp4_file(std::string_view brand, std::uint32_t moov, std::uint32_t mdat, bool large_mdat = false) {
    Bytes f;
    put_be32(f, 20);
    put(f, "ftyp");
    put(f, brand);
    fill_to(f, 20);
    put_box(f, "moov", moov);
    put_box(f, "mdat", mdat, large_mdat);
    return f;
}
// A ZIP: one local header, a central directory entry and the end record with its comment.
Bytes zip_file(std::size_t body, std::uint16_t comment) {
    Bytes f = raw("PK\x03\x04");
    put_le16(f, 20);
    f.resize(18, 0);
    put_le32(f, static_cast<std::uint32_t>(body - 31));  // the member's data runs to the central directory
    put_le32(f, static_cast<std::uint32_t>(body - 31));
    put_le16(f, 1);  // name length
    put_le16(f, 0);
    f.push_back('a');
    fill_to(f, body);
    put(f, "PK\x01\x02");
    f.resize(body + 46, 0);  // a central directory header with no name, extra field or comment
    put(f, "PK\x05\x06");
    fill_to(f, body + 46 + 20);
    f.push_back(static_cast<std::uint8_t>(comment));
    f.push_back(static_cast<std::uint8_t>(comment >> 8));
    fill_to(f, f.size() + comment);
    return f;
}

void place(Bytes& image, std::size_t offset, const Bytes& file) {
    if (image.size() < offset + file.size()) image.resize(offset + file.size(), 0);
    std::copy(file.begin(), file.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

template <class C>
std::vector<FoundFile> carve_all(C& carver, const Bytes& image, std::size_t chunk, std::vector<std::size_t>* per_call = nullptr) {
    std::vector<FoundFile> all;
    for (std::size_t off = 0; off < image.size(); off += chunk) {
        auto got = carver.carve_chunk(ByteView(image).subspan(off, std::min(chunk, image.size() - off)), off, "/dev/img");
        if (per_call) per_call->push_back(got.size());
        all.insert(all.end(), got.begin(), got.end());
    }
    auto last = carver.finalize("/dev/img");
    if (per_call) per_call->push_back(last.size());
    all.insert(all.end(), last.begin(), last.end());
    return all;
}
std::vector<FoundFile> carve_all(const Bytes& image, std::size_t chunk = MiB, std::vector<std::size_t>* per_call = nullptr) {
    Carver c;
    return carve_all(c, image, chunk, per_call);
}

// "filename size confidence" per record, in order.
std::vector<std::string> summary(const std::vector<FoundFile>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        out.push_back(r["filename"].get<std::string>() + " " + std::to_string(r["size"].get<std::uint64_t>()) + " " +
                      std::to_string(r["confidence"].get<int>()));
    }
    return out;
}
using Lines = std::vector<std::string>;

TEST(Carver, RecordKeysOrderAndContent) {
    Bytes image(200, 0);
    const Bytes jpg = jpeg_file(5000);
    place(image, 100, jpg);
    image.resize(MiB, 0);
    const auto records = carve_all(image);
    ASSERT_EQ(records.size(), 1u);
    const FoundFile& r = records[0];
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"filename", "path", "size", "is_dir", "is_deleted", "health", "confidence",
                                              "byte_offset", "source_path", "data_bytes", "category", "recovery_method"}));
    EXPECT_EQ(r["filename"], "Carved_Images_64.jpg");
    EXPECT_EQ(r["path"], "/Carved/Images/Carved_Images_64.jpg");
    EXPECT_EQ(r["size"], 5000);
    EXPECT_EQ(r["is_dir"], false);
    EXPECT_EQ(r["is_deleted"], true);
    EXPECT_EQ(r["confidence"], 78);  // start 40, end marker 30, two marker segments (APP0, SOS) 8
    EXPECT_EQ(r["health"], "Likely Recoverable");
    EXPECT_EQ(r["byte_offset"], 100);
    EXPECT_EQ(r["source_path"], "/dev/img");
    const ByteView kept = bytes_of(r);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), jpg.begin()));
    EXPECT_EQ(kept.size(), 4096u);
    EXPECT_EQ(r["category"], "Images");
    EXPECT_EQ(r["recovery_method"], "Sector Carver (JPEG Image)");
}

TEST(Carver, WalksWithinAndAcrossChunks) {
    // A JPEG 100 bytes before the first chunk's end, its end marker 200 bytes in.
    Bytes image(2 * MiB, 0);
    place(image, 1048476, jpeg_file(202));
    std::vector<std::size_t> per_call;
    EXPECT_EQ(summary(carve_all(image, MiB, &per_call)), (Lines{"Carved_Images_FFF9C.jpg 202 78"}));
    EXPECT_EQ(per_call, (std::vector<std::size_t>{0, 1, 0}));  // opened by chunk 1, closed by chunk 2

    // A whole PNG; one whose chunks run past the end of the source, which gives what there is; a
    // bare PNG signature without its IHDR chunk, which is no file.
    Bytes image2(MiB + 5000, 0);
    place(image2, 128000, png_file(3000));
    place(image2, 200000, raw("\x89PNG\r\n\x1A\n"));
    const Bytes cut = png_file(9000);
    std::copy(cut.begin(), cut.begin() + 4990, image2.begin() + MiB + 10);
    EXPECT_EQ(summary(carve_all(image2)), (Lines{"Carved_Images_1F400.png 3000 100", "Carved_Images_10000A.png 4990 70"}));
}

// A camera photo: an EXIF block holding a whole thumbnail JPEG (and here a PNG and a BMP header
// too), then the photo's own scan.
Bytes photo_with_thumbnail(std::size_t size) {
    Bytes exif = raw(std::string_view("Exif\x00\x00", 6));
    const Bytes thumb = jpeg_file(500);
    exif.insert(exif.end(), thumb.begin(), thumb.end());
    const Bytes png = png_file(100);
    exif.insert(exif.end(), png.begin(), png.end());
    const Bytes bmp = bmp_file(58, 58);
    exif.insert(exif.end(), bmp.begin(), bmp.end());
    Bytes f = raw("\xFF\xD8\xFF\xE1");
    f.push_back(static_cast<std::uint8_t>((exif.size() + 2) >> 8));
    f.push_back(static_cast<std::uint8_t>(exif.size() + 2));
    f.insert(f.end(), exif.begin(), exif.end());
    put(f, std::string_view("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10));
    fill_to(f, size - 2);
    put(f, "\xFF\xD9");
    return f;
}

TEST(Carver, FilesInsideFilesAreNotListedAlone) {
    const Bytes photo = photo_with_thumbnail(6000);
    for (const std::size_t chunk : {std::size_t{MiB}, std::size_t{4096}, std::size_t{333}}) {
        Bytes image(10000, 0);
        place(image, 1000, photo);
        EXPECT_EQ(summary(carve_all(image, chunk)), (Lines{"Carved_Images_3E8.jpg 6000 78"})) << chunk;
    }

    // A photo overwritten from 2000 on by another one: the first ends where the second begins,
    // since the bytes FF D8 cannot stand in entropy-coded data.
    Bytes image(10000, 0);
    place(image, 0, jpeg_file(5000));
    place(image, 2000, jpeg_file(600));
    EXPECT_EQ(summary(carve_all(image, 4096)), (Lines{"Carved_Images_0.jpg 2000 48", "Carved_Images_7D0.jpg 600 78"}));

    // A photo cut short, then cleared space: it ends where the zeros begin, and the file in the
    // next cluster is found.
    Bytes cleared(30000, 0);
    const Bytes half = jpeg_file(5000);
    std::copy(half.begin(), half.begin() + 3000, cleared.begin());
    place(cleared, 16384, png_file(300));
    EXPECT_EQ(summary(carve_all(cleared, 4096)), (Lines{"Carved_Images_0.jpg 3000 48", "Carved_Images_4000.png 300 100"}));

    // A leftover whose declared length runs over newer files: a file at a sector boundary inside
    // it is listed, of another kind or of its own; headers off the boundary stay hidden.
    for (const std::size_t chunk : {std::size_t{MiB}, std::size_t{4096}, std::size_t{333}}) {
        Bytes over(20000, 0);
        place(over, 0, mp4_file("isom", 40, 12000));
        place(over, 1536, png_file(300));
        place(over, 3001, png_file(300));
        place(over, 6144, mp4_file("isom", 40, 300));
        place(over, 7001, mp4_file("isom", 40, 300));
        auto got = carve_all(over, chunk);
        sort_by_offset(got);
        EXPECT_EQ(summary(got),
                  (Lines{"Carved_Videos_0.mp4 12060 55", "Carved_Images_600.png 300 100", "Carved_Videos_1800.mp4 360 55"}))
            << chunk;
    }

    // Photos laid one right after another are all found.
    Bytes row(10000, 0);
    for (std::size_t at : {100, 600, 1400}) place(row, at, jpeg_file(at == 1400 ? 300 : at == 600 ? 800 : 500));
    EXPECT_EQ(carve_all(row, 512).size(), 3u);
}

TEST(Carver, SplitHeaderIsFoundOnceAndTailHeadersAreNotRepeated) {
    for (std::size_t cut = 1; cut < 8; ++cut) {  // the PNG signature split after `cut` bytes
        Bytes image(3 * 4096, 0);
        place(image, 4096 - cut, png_file(300));
        EXPECT_EQ(carve_all(image, 4096).size(), 1u) << cut;
    }
    // A whole GIF inside the first chunk's last 19 bytes: reported with that chunk only.
    Bytes image(2 * 4096, 0);
    place(image, 4096 - 18, gif_file(17));
    std::vector<std::size_t> per_call;
    EXPECT_EQ(summary(carve_all(image, 4096, &per_call)), (Lines{"Carved_Images_FEE.gif 17 55"}));
    EXPECT_EQ(per_call, (std::vector<std::size_t>{1, 0, 0}));
}

TEST(Carver, DeclaredSizeRows) {
    struct Case {
        const char* name;
        Bytes file;
        Lines expected;
    };
    const Case cases[] = {
        {"WAV", riff_file("WAVE", 992, 1000), {"Carved_Audio_0.wav 1000 55"}},
        {"AVI", riff_file("AVI ", 1992, 2000), {"Carved_Videos_0.avi 2000 55"}},
        {"WebP is neither", riff_file("WEBP", 992, 1000), {}},
        {"WAV with RIFF size 0", riff_file("WAVE", 0, 1000), {"Carved_Audio_0.wav 65536 45"}},
        {"SQLite page field 1, 3 pages", sqlite_file(1, 3, 200000), {"Carved_Databases_0.db 196608 55"}},
        {"SQLite 4096 x 2", sqlite_file(4096, 2, 9000), {"Carved_Databases_0.db 8192 55"}},
        {"SQLite page size 1000", sqlite_file(1000, 3, 9000), {"Carved_Databases_0.db 65536 45"}},
        {"7-Zip next header 100 + 20", seven_zip_file(100, 20, 400), {"Carved_Archives_0.7z 152 55"}},
        {"7-Zip next header 0 + 0", seven_zip_file(0, 0, 400), {"Carved_Archives_0.7z 65536 45"}},
        {"7-Zip sum past 64 bits", seven_zip_file(~std::uint64_t{0} - 10, 100, 400), {"Carved_Archives_0.7z 65536 45"}},
        {"BMP", bmp_file(600, 700), {"Carved_Images_0.bmp 600 55"}},
        {"BMP size 14: no BMP", bmp_file(14, 700), {}},
        {"BMP larger than its maximum: no BMP", bmp_file(60 * MiB, 700), {}},
    };
    for (const auto& c : cases) {
        Bytes image = c.file;
        image.resize(std::max<std::size_t>(image.size(), 70000), 0);
        EXPECT_EQ(summary(carve_all(image)), c.expected) << c.name;
    }
    // A window stops at the end of the source.
    EXPECT_EQ(summary(carve_all(riff_file("WAVE", 0, 100))), (Lines{"Carved_Audio_0.wav 100 45"}));
}

TEST(Carver, IsoMediaBrandsAndBoxWalk) {
    struct Case {
        const char* name;
        Bytes file;
        Lines expected;
    };
    const Case cases[] = {
        {"MP4 walk to the end of mdat", mp4_file("isom", 100, 3000), {"Carved_Videos_0.mp4 3120 55"}},
        {"MOV brand only", mp4_file("qt  ", 100, 3000), {"Carved_Videos_0.mov 3120 55"}},
        {"M4A brand only", mp4_file("M4A ", 100, 3000), {"Carved_Audio_0.m4a 3120 55"}},
        {"M4A-prefixed brand: one M4A", mp4_file("M4AB", 100, 300), {"Carved_Audio_0.m4a 420 55"}},
        {"64-bit mdat size", mp4_file("isom", 100, 3000, true), {"Carved_Videos_0.mp4 3120 55"}},
    };
    for (const auto& c : cases) {
        Bytes image(64, 0);
        place(image, 64, c.file);
        image.resize(image.size() + 64, 0);  // at least 8 zero bytes after the last box
        Lines expected;
        for (auto line : c.expected) expected.push_back(line.replace(line.find("_0."), 3, "_40."));
        EXPECT_EQ(summary(carve_all(image)), expected) << c.name;
    }
    // "ftyp" in the first bytes of the source cannot have its box size in front of it.
    for (std::size_t at = 0; at < 4; ++at) {
        Bytes image(4096, 0);
        place(image, at, raw("ftypisom"));
        EXPECT_TRUE(carve_all(image).empty()) << at;
    }
    // An ftyp size that is not a box size: no file.
    Bytes bad(4096, 0);
    place(bad, 100, raw(std::string_view("\x00\x00\x00\x05" "ftypisom", 12)));
    EXPECT_TRUE(carve_all(bad).empty());
}

TEST(Carver, ZipTakesItsWholeEndRecord) {
    const Bytes zip = zip_file(500, 40);
    for (std::size_t at : {1000, 4096 - 520, 4096 - 560, 4096 - 30}) {  // record in, across and after the boundary
        Bytes image(3 * 4096, 0);
        place(image, at, zip);
        const auto records = carve_all(image, 4096);
        ASSERT_EQ(records.size(), 1u) << at;
        EXPECT_EQ(records[0]["size"], zip.size()) << at;
        EXPECT_EQ(records[0]["confidence"], 80) << at;
    }
    // A comment running past the end of the source: the carve ends with the source.
    Bytes image(600, 0);
    place(image, 0, zip_file(500, 400));
    image.resize(700);
    EXPECT_EQ(summary(carve_all(image, 256)), (Lines{"Carved_Archives_0.zip 700 80"}));
}

TEST(Carver, FixedWindowsAndCaps) {
    // An ID3 tag with no audio frame after it is no MP3; an RTF whose groups never close runs to
    // the end of the source.
    Bytes image(70000, 0);
    place(image, 10, raw("ID3\x04"));
    place(image, 30000, raw("{\\rtf1"));
    EXPECT_EQ(summary(carve_all(image)), (Lines{"Carved_Documents_7530.rtf 40000 45"}));

    // A JPEG whose scan never ends is cut at its maximum size, 35 MiB.
    Bytes big(36 * MiB, 0x11);
    const Bytes start = jpeg_file(100);
    std::copy(start.begin(), start.begin() + 30, big.begin());
    std::vector<std::size_t> per_call;
    const auto records = carve_all(big, MiB, &per_call);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["size"], 36700160);
    EXPECT_EQ(per_call[34], 1u);  // the 35th chunk completes it
}

TEST(Carver, FinalizeAndReset) {
    Carver c;
    EXPECT_TRUE(c.finalize("x").empty());
    const Bytes open = raw("\xFF\xD8\xFF\xE0 no end here");
    EXPECT_TRUE(c.carve_chunk(open, 0, "x").empty());
    EXPECT_EQ(c.open_carves(), 1u);
    c.reset();
    EXPECT_EQ(c.open_carves(), 0u);
    EXPECT_TRUE(c.finalize("x").empty());
    EXPECT_TRUE(c.carve_chunk(open, 0, "x").empty());
    EXPECT_EQ(summary(c.finalize("x")), (Lines{"Carved_Images_0.jpg " + std::to_string(open.size()) + " 44"}));
    EXPECT_TRUE(c.finalize("x").empty());
}

// Files of every walked format, whole, as the carver's tests place them.
std::vector<std::pair<const char*, Bytes>> walked_files() {
    using namespace test_files;
    const Bytes plain = jpeg();
    return {
        {"photo with EXIF thumbnail", exif_photo()},
        {"photo with an MPF image", mpf_photo(static_cast<std::uint32_t>(plain.size())) + plain},
        {"motion photo", motion_photo(60) + video(60)},
        {"gif", gif()},
        {"tiff", tiff()},
        {"tiff, IFD last", tiff_ifd_last()},
        {"mp3", mp3()},
        {"flac", flac()},
        {"ogg", ogg()},
        {"pdf", pdf()},
        {"rtf", rtf()},
        {"html", html()},
        {"rar 4", rar4()},
        {"rar 5", rar5()},
        {"psd", psd_rle()},
        {"heic", iso("heic")},
        {"zip", zip()},
        {"zip, streamed member", zip(true)},
    };
}

// Where a chunk boundary falls must not change what is carved: every kind whose deciding bytes
// follow its header (RIFF form and size, MP4 brand and a 64-bit first box, declared sizes) and
// every walker, placed at each offset around a boundary.
TEST(Carver, ChunkBoundaryDoesNotChangeTheResult) {
    Bytes large_ftyp;
    put_box(large_ftyp, "ftyp", 24, true);
    std::copy_n("isom", 4, large_ftyp.begin() + 16);
    put_box(large_ftyp, "mdat", 500);
    std::vector<std::pair<const char*, Bytes>> files = {
        {"wav", riff_file("WAVE", 292, 300)},     {"avi", riff_file("AVI ", 292, 300)},
        {"mp4", mp4_file("isom", 40, 300)},       {"mov", mp4_file("qt  ", 40, 300)},
        {"mp4 64-bit ftyp", large_ftyp},          {"bmp", bmp_file(300, 300)},
        {"db", sqlite_file(512, 1, 512)},         {"7z", seven_zip_file(200, 30, 300)},
        {"png", png_file(300)},                   {"zip", zip_file(100, 30)},
        {"jpg", jpeg_file(300)},
    };
    for (auto& f : walked_files()) files.push_back(std::move(f));
    constexpr std::size_t CHUNK = 4096;
    for (const auto& [name, file] : files) {
        Bytes alone(CHUNK * 3, 0);
        place(alone, 1000, file);
        ASSERT_EQ(carve_all(alone, CHUNK).size(), 1u) << name;
        for (std::size_t at = CHUNK - 48; at <= CHUNK + 2; ++at) {
            Bytes image(CHUNK * 3, 0);
            place(image, at, file);
            // The same image in one chunk (a header embedded at a sector boundary is a file of its own).
            auto reference = carve_all(image, image.size());
            auto got = carve_all(image, CHUNK);
            sort_by_offset(reference);
            sort_by_offset(got);
            ASSERT_EQ(got.size(), reference.size()) << name << " at " << at;
            ASSERT_EQ(reference[0]["byte_offset"], at) << name << " at " << at;
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i]["size"], reference[i]["size"]) << name << " at " << at;
                EXPECT_EQ(got[i]["confidence"], reference[i]["confidence"]) << name << " at " << at;
                EXPECT_EQ(got[i]["recovery_method"], reference[i]["recovery_method"]) << name << " at " << at;
            }
        }
    }
}

TEST(Carver, HeadersWaitingForBytesAtTheEndOfTheSource) {
    // Judged on what there is: a RIFF without its form, an MP4 header without its brand and a BMP
    // without its header are nothing.
    EXPECT_TRUE(carve_all(raw("\0\0RIFF\x10\0\0\0WA"), 4).empty());
    EXPECT_TRUE(carve_all(raw(std::string_view("\0\0\0\x20" "ftypis", 10)), 3).empty());
    EXPECT_TRUE(carve_all(raw("..BM\x20\x01"), 5).empty());
}

// Random sources built from the pieces the rules react to, fed in chunks of many sizes: the
// carver must give exactly the records of the plain reference carver.
Bytes random_source(std::mt19937& rng) {
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    Bytes out;
    const std::size_t pieces = 1 + pick(40);
    for (std::size_t i = 0; i < pieces; ++i) {
        switch (pick(17)) {
        case 0: out.resize(out.size() + pick(3000), 0); break;
        case 1: for (std::size_t k = pick(3000); k > 0; --k) out.push_back(static_cast<std::uint8_t>(rng())); break;
        case 2: { const Signature& s = SIGNATURES[pick(SIGNATURES.size())]; out.resize(out.size() + (pick(2) ? s.header_offset : 0)); put(out, s.header); break; }
        case 3: {  // bytes that end or continue a structure
            static const std::string_view ends[] = {std::string_view("\xFF\xD9"), std::string_view("\x00\x00\x00\x00IEND\xAE\x42\x60\x82", 12),
                                                    std::string_view("\x00\x3B", 2), "%%EOF\n", "</html>\r\n", "PK\x05\x06",
                                                    std::string_view("\xFF\xDA\x00\x02", 4), "\xFF\xFB\x90\x64", "1 0 obj"};
            put(out, ends[pick(std::size(ends))]);
            break;
        }
        case 4: { Bytes b; put_box(b, std::string_view("moovmdatfreeftypjunk").substr(4 * pick(5), 4), 8 + pick(600), pick(4) == 0); out.insert(out.end(), b.begin(), b.end()); break; }
        case 5: { Bytes f = mp4_file(pick(2) ? "isom" : "qt  ", 8 + pick(100), 8 + pick(900), pick(2)); out.insert(out.end(), f.begin(), f.end()); break; }
        case 6: { Bytes f = riff_file(pick(2) ? "WAVE" : "AVI ", pick(4000), pick(40)); out.insert(out.end(), f.begin(), f.end()); break; }
        case 7: { Bytes f = sqlite_file(pick(3) ? 512 : 1, pick(4), pick(40)); out.insert(out.end(), f.begin(), f.end()); break; }
        case 8: { Bytes f = seven_zip_file(pick(2000), pick(100), pick(40)); out.insert(out.end(), f.begin(), f.end()); break; }
        case 9: { Bytes f = bmp_file(pick(3000), pick(10)); out.insert(out.end(), f.begin(), f.end()); break; }
        case 10: { Bytes f = zip_file(4 + pick(500), static_cast<std::uint16_t>(pick(3) ? pick(100) : pick(70000))); out.insert(out.end(), f.begin(), f.end() - static_cast<std::ptrdiff_t>(pick(2) ? 0 : pick(f.size()))); break; }
        case 11: { Bytes f = jpeg_file(20 + pick(5000)); out.insert(out.end(), f.begin(), f.begin() + static_cast<std::ptrdiff_t>(pick(2) ? f.size() : pick(f.size()))); break; }
        case 12:  // a chain of overlapping JPEG headers, or a box far too large
            if (pick(2)) {
                for (std::size_t k = 1 + pick(30); k > 0; --k) put(out, "\xFF\xD8");
            } else {
                put(out, "\xFF\xFF\xFF\xF0moov");
            }
            break;
        case 13: put(out, std::string_view("%PDF-1.4 trailer /Root startxref %%EOF", 38)); break;
        case 14: { Bytes f = png_file(60 + pick(3000)); out.insert(out.end(), f.begin(), f.end()); break; }
        case 15: {  // a walked file, whole or cut anywhere
            static const auto files = walked_files();
            const Bytes& f = files[pick(files.size())].second;
            out.insert(out.end(), f.begin(), f.begin() + static_cast<std::ptrdiff_t>(pick(3) ? f.size() : pick(f.size())));
            break;
        }
        default: out.resize(out.size() + pick(70), 'U'); break;
        }
    }
    return out;
}

// Feeds the source in chunks whose sizes come from `next_size`.
template <class C, class NextSize>
std::vector<FoundFile> carve_in_steps(C& carver, const Bytes& source, NextSize next_size) {
    std::vector<FoundFile> all;
    for (std::size_t off = 0; off < source.size();) {
        const std::size_t n = std::min(next_size(), source.size() - off);
        auto got = carver.carve_chunk(ByteView(source).subspan(off, n), off, "/dev/img");
        all.insert(all.end(), got.begin(), got.end());
        off += n;
    }
    auto last = carver.finalize("/dev/img");
    all.insert(all.end(), last.begin(), last.end());
    return all;
}

// Both carvers' records, ordered the same way, for one source fed in chunks whose sizes come from
// `sizes()` (called once for each carver, so both see the same boundaries).
template <class Sizes>
void expect_same_records(const Bytes& source, Sizes sizes, const std::string& label) {
    Carver fast;
    ReferenceCarver plain;
    auto got = carve_in_steps(fast, source, sizes());
    auto want = carve_in_steps(plain, source, sizes());
    sort_by_offset(got);
    sort_by_offset(want);
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], want[i]) << label << " record " << i << "\n"
                                   << without_keys(got[i], {"data_bytes"}).dump() << "\n"
                                   << without_keys(want[i], {"data_bytes"}).dump();
    }
}

TEST(Carver, MatchesTheReferenceCarverOnRandomSources) {
    // Sources the fuzz target found, with the chunk size that showed the difference.
    const std::pair<Bytes, std::size_t> found[] = {
        // One ISO media file under two rows (the M4A header, and "ftyp" with a brand the MP4 row
        // takes): both records get the name of the kind the compatible brand gives, and the
        // "ftyp" row's carve opens a chunk before the other's.
        {raw(std::string_view("\0\0\0\x01" "ftypM4A\xCA\xCA\xCA\xCA\xCA" "mif1", 20)), 4},
        // A 64-bit ftyp whose size is past the maximum: it is confirmed by the read that reaches
        // its brand and cut where that read began, before the "ftyp" of another candidate of its
        // row that the read passed over.
        {raw(std::string_view("\0\0\0\x01" "ftypM3A\0" "ftyp\x10\0\0t", 20)), 4},
    };
    for (const auto& [source, chunk] : found)
        expect_same_records(source, [chunk = chunk] { return [chunk] { return chunk; }; }, "found, chunks of " + std::to_string(chunk));

    std::mt19937 rng(20240607);
    for (int round = 0; round < 400; ++round) {
        const Bytes source = random_source(rng);
        // Fixed chunks, and chunks of random sizes that put boundaries everywhere.
        const std::size_t limits[] = {4096, 1 << 20, 40, 5000};
        for (int way = 0; way < 4; ++way) {
            const std::size_t limit = limits[way];
            const unsigned seed = rng();
            auto sizes = [limit, way, seed] {
                return [g = std::mt19937(seed), limit, way]() mutable { return way < 2 ? limit : 1 + g() % limit; };
            };
            expect_same_records(source, sizes, "round " + std::to_string(round) + " way " + std::to_string(way));
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(HeaderSearch, SimdFilterFindsWhatThePairTableFinds) {
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        Bytes carry(rng() % 40), chunk(rng() % 5000);
        for (auto& b : carry) b = static_cast<std::uint8_t>(rng());
        for (auto& b : chunk) b = static_cast<std::uint8_t>(rng() % 4 ? rng() : "IRfOGBM8%{<P7S\xFF\x89"[rng() % 16]);
        for (int k = 0; k < 30 && !chunk.empty(); ++k) {
            const auto& h = SIGNATURES[rng() % SIGNATURES.size()].header;
            const std::size_t at = rng() % chunk.size();
            std::copy_n(h.begin(), std::min(h.size(), chunk.size() - at), chunk.begin() + static_cast<std::ptrdiff_t>(at));
        }
        std::array<std::vector<std::size_t>, SIGNATURES.size()> best, portable;
        collect_header_matches(carry, chunk, best, SearchKernel::best);
        collect_header_matches(carry, chunk, portable, SearchKernel::portable);
        ASSERT_EQ(best, portable) << round;
    }
}

}  // namespace
}  // namespace ravlen
