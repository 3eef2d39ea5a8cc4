#pragma once
// Small files of every walked format, built in code for the carver's tests: each holds the
// structures its walker follows (and, where it matters, bytes that look like other formats'
// markers) and nothing else.

#include <string>
#include <string_view>

#include "core/bytes.h"

namespace ravlen::test_files {

inline void put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
inline void put(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
inline void put_be16(Bytes& out, std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v >> 8)); out.push_back(static_cast<std::uint8_t>(v)); }
inline void put_be32(Bytes& out, std::uint32_t v) { put_be16(out, v >> 16); put_be16(out, v & 0xFFFF); }
inline void put_le16(Bytes& out, std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v)); out.push_back(static_cast<std::uint8_t>(v >> 8)); }
inline void put_le32(Bytes& out, std::uint32_t v) { put_le16(out, v & 0xFFFF); put_le16(out, v >> 16); }
inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ------------------------------------------------------------------------------------- JPEG
inline Bytes segment(std::uint8_t marker, const Bytes& payload) {
    Bytes s = {0xFF, marker};
    put_be16(s, static_cast<std::uint32_t>(payload.size() + 2));
    put(s, payload);
    return s;
}
inline const Bytes SOI = {0xFF, 0xD8};
inline const Bytes EOI = {0xFF, 0xD9};
inline Bytes app0() { return segment(0xE0, bytes(std::string_view("JFIF\0\1\1\0\0\1\0\1\0\0", 14))); }
inline Bytes sos() { return segment(0xDA, {1, 1, 0, 0, 0x3F, 0}); }
// Entropy-coded data with a stuffed byte and a restart marker.
inline Bytes scan_data() { return {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78, 0x9A}; }
inline Bytes jpeg() { return SOI + app0() + segment(0xDB, Bytes(65, 1)) + segment(0xC0, Bytes(15, 2)) + sos() + scan_data() + EOI; }

inline Bytes exif_photo() {
    const Bytes thumb = jpeg();
    return SOI + segment(0xE1, bytes(std::string_view("Exif\0\0", 6)) + thumb) + sos() + scan_data() + EOI;
}

// A primary image whose MPF index lists a second image stored right after it.
inline Bytes mpf_photo(std::uint32_t second_size) {
    // The APP2 payload: "MPF\0", a little-endian TIFF header, one IFD with the 0xB002 entry, the
    // two 16-byte image entries.
    Bytes tiff = bytes("II*");
    tiff.push_back(0);
    put_le32(tiff, 8);
    put_le16(tiff, 1);
    put_le16(tiff, 0xB002);
    put_le16(tiff, 7);
    put_le32(tiff, 32);
    put_le32(tiff, 26);
    put_le32(tiff, 0);
    const std::size_t app2_at = 2;
    const std::size_t base = app2_at + 8;
    Bytes rest = sos() + scan_data() + EOI;
    const std::size_t primary_size = 2 + 4 + 4 + tiff.size() + 32 + rest.size();
    put_le32(tiff, 0x20030000);
    put_le32(tiff, static_cast<std::uint32_t>(primary_size));
    put_le32(tiff, 0);
    put_le32(tiff, 0);
    put_le32(tiff, 0);
    put_le32(tiff, second_size);
    put_le32(tiff, static_cast<std::uint32_t>(primary_size - base));
    put_le32(tiff, 0);
    return SOI + segment(0xE2, bytes(std::string_view("MPF\0", 4)) + tiff) + rest;
}

inline Bytes motion_photo(std::uint32_t video_len) {
    const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x GCamera:MicroVideo=\"1\" GCamera:MicroVideoOffset=\"" +
                            std::to_string(video_len) + "\"/>";
    return SOI + segment(0xE1, bytes(xmp)) + sos() + scan_data() + EOI;
}
inline Bytes video(std::uint32_t len) {
    Bytes v;
    put_be32(v, 16);
    put(v, "ftypisom");
    v.resize(len, 'v');
    return v;
}

// -------------------------------------------------------------------------- other formats
inline Bytes png() {
    Bytes f = bytes("\x89PNG\r\n\x1A\n");
    put_be32(f, 13);
    put(f, "IHDR");
    f.resize(f.size() + 17, 1);
    put_be32(f, 4);
    put(f, "IDAT");
    put(f, Bytes{0xFF, 0xD9, 0x00, 0x3B, 0, 0, 0, 0});  // data that holds other formats' end markers
    put_be32(f, 0);
    put(f, "IEND");
    put(f, Bytes{0xAE, 0x42, 0x60, 0x82});
    return f;
}

// A GIF with a global colour table and one image whose data holds the bytes 00 3B.
inline Bytes gif() {
    Bytes f = bytes("GIF89a");
    put(f, Bytes{2, 0, 2, 0, 0x80, 0, 0});
    f.resize(f.size() + 6, 7);                               // colour table, 2 entries
    put(f, Bytes{0x21, 0xF9, 4, 0, 0, 0, 0, 0});             // graphic control extension
    put(f, Bytes{0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2});       // image descriptor, LZW code size
    put(f, Bytes{4, 0x00, 0x3B, 0x00, 0x3B, 0});             // one sub-block, the terminator
    f.push_back(0x3B);
    return f;
}

inline Bytes bmp(std::uint16_t planes = 1, std::uint16_t bpp = 24) {
    Bytes f = bytes("BM");
    put_le32(f, 70);
    put_le32(f, 0);
    put_le32(f, 54);
    put_le32(f, 40);
    put_le32(f, 2);
    put_le32(f, 2);
    put_le16(f, planes);
    put_le16(f, bpp);
    f.resize(70, 0);
    return f;
}

inline void put_entry(Bytes& f, std::uint16_t tag, std::uint32_t value) {
    put_le16(f, tag);
    put_le16(f, 4);
    put_le32(f, 1);
    put_le32(f, value);
}
// A little-endian TIFF as cameras lay it out: IFD0 at 8 pointing to an EXIF IFD and to IFD1 (a
// thumbnail JPEG stored after everything else), then the image strip.
inline Bytes tiff() {
    Bytes f = bytes("II*");
    f.push_back(0);
    put_le32(f, 8);
    put_le16(f, 4);  // IFD0: 8..62
    put_entry(f, 256, 10);
    put_entry(f, 273, 110);
    put_entry(f, 279, 100);
    put_entry(f, 34665, 62);
    put_le32(f, 80);
    put_le16(f, 1);  // EXIF IFD: 62..80
    put_le16(f, 0x9000);
    put_le16(f, 7);
    put_le32(f, 4);
    put(f, "0230");
    put_le32(f, 0);
    put_le16(f, 2);  // IFD1: 80..110
    put_entry(f, 513, 400);
    put_entry(f, 514, 60);
    put_le32(f, 0);
    f.resize(210, 's');  // the strip
    f.resize(400, 0);
    f.resize(460, 'j');
    return f;
}
// IFD0 written after the image data it describes, as some writers do.
inline Bytes tiff_ifd_last() {
    Bytes f = bytes("II*");
    f.push_back(0);
    put_le32(f, 108);
    f.resize(108, 's');
    put_le16(f, 2);
    put_entry(f, 273, 8);
    put_entry(f, 279, 100);
    put_le32(f, 0);
    return f;
}

// ID3v2 tag, three MPEG-1 layer III frames (128 kbit/s, 44.1 kHz: 417 bytes), an ID3v1 tag.
inline Bytes mp3(bool v1_tag = true) {
    Bytes f = bytes("ID3");
    put(f, Bytes{4, 0, 0, 0, 0, 0, 20});
    f.resize(30, 0);
    for (int i = 0; i < 3; ++i) {
        put(f, Bytes{0xFF, 0xFB, 0x90, 0x64});
        f.resize(f.size() + 413, 0x55);
    }
    if (v1_tag) {
        put(f, "TAG");
        f.resize(f.size() + 125, ' ');
    }
    return f;
}

inline std::uint8_t crc8(const Bytes& d) {
    std::uint8_t c = 0;
    for (auto b : d) {
        c ^= b;
        for (int i = 0; i < 8; ++i) c = static_cast<std::uint8_t>((c & 0x80) ? (c << 1) ^ 7 : c << 1);
    }
    return c;
}
inline std::uint16_t crc16(const Bytes& d) {
    std::uint16_t c = 0;
    for (auto b : d) {
        c ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
    }
    return c;
}
// STREAMINFO for 2 frames of 192 samples, then two frames (header with CRC-8, body, CRC-16).
inline Bytes flac() {
    Bytes f = bytes("fLaC");
    put(f, Bytes{0x80, 0, 0, 34});
    put(f, Bytes{0, 192, 0, 192, 0, 0, 10, 0, 0x10, 0});  // block sizes, min frame 10, max frame 4096
    put(f, Bytes{0x0A, 0xC4, 0x40, 0xF0, 0, 0, 1, 0x80});  // 44.1 kHz, mono, 16-bit, 384 samples
    f.resize(f.size() + 16, 0);                             // MD5
    for (std::uint8_t n = 0; n < 2; ++n) {
        Bytes frame = {0xFF, 0xF8, 0x19, 0x08, n};
        frame.push_back(crc8(frame));
        frame.resize(frame.size() + 40, static_cast<std::uint8_t>(0x11 + n));
        put_be16(frame, crc16(frame));
        put(f, frame);
    }
    return f;
}

inline Bytes ogg_page(std::uint8_t type, std::uint32_t serial, std::uint32_t body) {
    Bytes p = bytes("OggS");
    put(p, Bytes{0, type});
    p.resize(14, 0);
    put_le32(p, serial);
    p.resize(26, 0);
    p.push_back(1);
    p.push_back(static_cast<std::uint8_t>(body));
    p.resize(p.size() + body, 'o');
    return p;
}
inline Bytes ogg() { return ogg_page(2, 7, 30) + ogg_page(0, 7, 200) + ogg_page(4, 7, 10); }

inline Bytes pdf() {
    return bytes("%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n2 0 obj\n<<>>\nendobj\nxref\n0 1\ntrailer\n<<>>\n%%EOF\r\n");
}
inline Bytes rtf() { return bytes("{\\rtf1{\\fonttbl{\\f0 A;}}\\{not a group\\} text\\\\}"); }
inline Bytes html() { return bytes("<!DOCTYPE html><html><body>x</body></html>\r\n"); }

// A ZIP of two members (the second's data holds an end-record signature unless `streamed`), its central directory
// and an end record with a 3-byte comment: 231 bytes, the second member's data ending at 112.
// `streamed`: the first member's sizes follow its data (flag bit 3) and read 0 in its header.
inline Bytes zip(bool streamed = false) {
    Bytes f;
    auto member = [&](std::uint16_t flags, std::uint32_t size, const Bytes& data) {
        put(f, "PK\x03\x04");
        put_le16(f, 20);
        put_le16(f, flags);
        f.resize(f.size() + 10, 0);  // method (stored), time, date, CRC
        put_le32(f, size);
        put_le32(f, size);
        put_le16(f, 1);
        put_le16(f, 0);
        put(f, "n");
        put(f, data);
    };
    member(streamed ? 8 : 0, streamed ? 0 : 10, Bytes(10, 'a'));
    Bytes data = streamed ? Bytes() : bytes("data PK\x05\x06 that is no end record");
    data.resize(40, '.');
    member(0, 40, data);
    for (int i = 0; i < 2; ++i) {
        put(f, "PK\x01\x02");
        f.resize(f.size() + 24, 0);
        put_le16(f, 1);  // name, extra, comment lengths
        put_le16(f, 0);
        put_le16(f, 0);
        f.resize(f.size() + 12, 0);
        put(f, "n");
    }
    put(f, "PK\x05\x06");
    f.resize(f.size() + 16, 0);
    put_le16(f, 3);
    put(f, "abc");
    return f;
}

inline Bytes rar4() {
    Bytes f = bytes("Rar!\x1A\x07");
    f.push_back(0);
    put(f, Bytes{0, 0, 0x73, 0, 0});
    put_le16(f, 13);
    f.resize(f.size() + 6, 0);                      // main header: 13 bytes
    put(f, Bytes{0, 0, 0x74, 0x00, 0x80});          // file header with ADD_SIZE (packed data)
    put_le16(f, 32);
    put_le32(f, 50);
    f.resize(f.size() + 32 - 11 + 50, 'r');
    put(f, Bytes{0, 0, 0x7B, 0, 0, 7, 0});          // end of archive
    return f;
}
inline Bytes rar5() {
    Bytes f = bytes("Rar!\x1A\x07");
    put(f, Bytes{1, 0});
    put(f, Bytes{0, 0, 0, 0, 3, 1, 0, 0});                      // main: size 3 (type 1, flags 0, archive flags 0)
    put(f, Bytes{0, 0, 0, 0, 3, 2, 2, 20});                     // file: size 3, data area 20
    f.resize(f.size() + 20, 'd');
    put(f, Bytes{0, 0, 0, 0, 3, 5, 0, 0});                      // end of archive
    return f;
}

inline Bytes psd_raw() {
    Bytes f = bytes("8BPS");
    put_be16(f, 1);
    f.resize(f.size() + 6, 0);
    put_be16(f, 1);      // channels
    put_be32(f, 2);      // height
    put_be32(f, 3);      // width
    put_be16(f, 8);
    put_be16(f, 3);
    put_be32(f, 0);      // colour mode data
    put_be32(f, 4);      // image resources
    put(f, "8BIM");
    put_be32(f, 0);      // layers
    put_be16(f, 0);      // raw
    f.resize(f.size() + 6, 'p');
    return f;
}
inline Bytes psd_rle() {
    Bytes f = psd_raw();
    f.resize(f.size() - 8);
    put_be16(f, 1);
    put_be16(f, 3);
    put_be16(f, 5);
    f.resize(f.size() + 8, 'p');
    return f;
}

inline Bytes iso(std::string_view brand) {
    Bytes f;
    put_be32(f, 16);
    put(f, "ftyp");
    put(f, brand);
    put_be32(f, 0);
    put_be32(f, 24);
    put(f, "mdat");
    f.resize(f.size() + 16, 'm');
    return f;
}

}  // namespace ravlen::test_files
