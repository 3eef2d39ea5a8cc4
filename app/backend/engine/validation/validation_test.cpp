/*
 * Pins the scoring of carved files in two ways. Fixed cases check the label bands and the scores
 * that score_carved_file gives for whole buffers put together by the small byte helpers at the
 * top. A randomised test then feeds bytes piece by piece to CarvedFileScorer and compares it, and
 * score_carved_file, with plain_score, a direct version of the rules that sees the whole buffer at
 * once. A changed scoring rule therefore has to be changed in plain_score and in the table of
 * cases as well.
 */
#include "validation/validation.h"

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace ravlen {
namespace {

// A part given as a bare literal ends at its first zero byte, because string_view measures it like
// a C string. Parts that hold zeros are therefore passed with an explicit length.
Bytes cat(std::initializer_list<std::string_view> parts) {
    Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
ByteView sv(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A JPEG start, `segments` APP1 segments of 4 bytes each, then entropy-coded-looking filler that
// stops the marker walk, and the end marker when `complete`.
Bytes jpeg(int segments, bool complete, std::size_t filler = 200) {
    // Each segment takes 6 bytes: the marker plus the 4 bytes its length field counts (itself and
    // two payload bytes). jpeg(9, true) is thus 2 + 54 + 200 + 2 = 258 bytes.
    Bytes out = cat({"\xFF\xD8"});
    for (int i = 0; i < segments; ++i) {
        Bytes seg = cat({"\xFF\xE1", std::string_view("\x00\x04\x41\x42", 4)});
        out.insert(out.end(), seg.begin(), seg.end());
    }
    out.insert(out.end(), filler, 0x11);
    if (complete) out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

const std::string_view PNG_SIG = "\x89PNG\r\n\x1A\n";
const std::string_view IEND = "IEND\xAE\x42\x60\x82";

// Probes the upper three bands at their lowest score and one point below, where an off-by-one
// would show; -7 checks that the last band has no floor.
TEST(LabelForScore, ThresholdsAndBoundaries) {
    const std::pair<int, std::string_view> cases[] = {
        {100, "Verified Intact"},       {90, "Verified Intact"},       {89, "Likely Recoverable"},
        {60, "Likely Recoverable"},     {59, "Partially Recoverable"}, {30, "Partially Recoverable"},
        {29, "Signature Only — Unverified"}, {0, "Signature Only — Unverified"},
        {-7, "Signature Only — Unverified"},
    };
    for (auto [score, label] : cases) EXPECT_EQ(detail::_label_for_score(score), label) << score;
}

struct ScoreCase {
    const char* name;
    std::string ext;
    Bytes header;
    Bytes data;
    bool footer_verified;
    int score;
};

TEST(ScoreCarvedFile, StructuralChecksAndGenericRule) {
    const Bytes jpg_hdr = cat({"\xFF\xD8\xFF"});
    const Bytes png_hdr = cat({PNG_SIG});
    const Bytes pdf_hdr = cat({"%PDF-"});
    const Bytes zip_hdr = cat({"PK\x03\x04"});
    // The 4 length bytes after the 8-byte signature put IHDR at offset 12, the place where the PNG
    // rule looks for it.
    Bytes png_body = cat({PNG_SIG, std::string_view("\x00\x00\x00\x0D", 4), "IHDR", "0123456789abcdefg"});
    Bytes png_full = png_body;
    png_full.insert(png_full.end(), IEND.begin(), IEND.end());
    Bytes pdf_edge_eof = cat({"%PDF-1.4\n", "%%EOF"});
    pdf_edge_eof.insert(pdf_edge_eof.end(), 1019, ' ');  // "%%EOF" starts exactly 1024 bytes before the end
    Bytes pdf_far_eof = pdf_edge_eof;
    // One more byte moves the marker's start to 1025 bytes before the end, so the window holds
    // only "%EOF".
    pdf_far_eof.push_back(' ');
    Bytes zip_far_end = cat({"PK\x03\x04", "PK\x05\x06"});
    zip_far_end.insert(zip_far_end.end(), 253, 'c');    // the end record starts 257 bytes before the end

    // A recognised JPEG, PNG, PDF or ZIP start gives 40 and the rest is added. Nine JPEG segments
    // with an end marker give 40 + 30 + 30, as 8 counted markers at 4 points each are capped at
    // 30; three segments without it give 40 + 12 = 52. Other formats get 45 for a matching header,
    // or 55 when the footer was verified.
    const ScoreCase cases[] = {
        {"complete JPEG, 8 markers counted", "jpg", jpg_hdr, jpeg(9, true), true, 100},
        {"cut JPEG, 3 markers", "jpg", jpg_hdr, jpeg(3, false), false, 52},
        {"cut JPEG, 5 markers", "jpg", jpg_hdr, jpeg(5, false), false, 60},
        {"JPEG ignores footer_verified", "jpg", jpg_hdr, jpeg(3, false), true, 52},
        {"JPEG fill bytes count nothing, RSTn counts one",
         "jpg", jpg_hdr, cat({"\xFF\xD8\xFF\xFF\xD0\xFF", std::string_view("\x00\x11\x11\x11", 4)}), false, 44},
        {"JPEG segment length below 2 ends the walk",
         "jpg", jpg_hdr, cat({"\xFF\xD8\xFF\xE0", std::string_view("\x00\x01\xFF\xE0\x00\x04", 6)}), false, 40},
        {"JPEG shorter than 4 bytes", "jpg", jpg_hdr, cat({"\xFF\xD8\xFF"}), true, 0},
        {"not a JPEG start", "jpg", jpg_hdr, cat({"\xFF\xD9\xFF\xE0\x00"}), true, 0},
        {"complete PNG", "png", png_hdr, png_full, true, 100},
        {"cut PNG", "png", png_hdr, png_body, false, 70},
        {"PNG signature only", "png", png_hdr, cat({PNG_SIG}), false, 40},
        {"complete PDF", "pdf", pdf_hdr, cat({"%PDF-1.7\n1 0 obj\ntrailer\nstartxref\n123\n%%EOF\n"}), true, 100},
        {"cut PDF holding /Root", "pdf", pdf_hdr, cat({"%PDF-1.7\n<< /Root 1 0 R >>"}), false, 55},
        {"PDF end marker just inside the last 1024 bytes", "pdf", pdf_hdr, pdf_edge_eof, true, 70},
        {"PDF end marker just outside the last 1024 bytes", "pdf", pdf_hdr, pdf_far_eof, true, 40},
        {"ZIP ending in its end record", "zip", zip_hdr, cat({"PK\x03\x04", "data", "PK\x05\x06"}), true, 80},
        {"ZIP end record too far back, no central directory", "zip", zip_hdr, zip_far_end, true, 40},
        {"ZIP central directory anywhere", "zip", zip_hdr, cat({"PK\x03\x04", "PK\x01\x02", std::string(600, 'x')}), false, 80},
        {"MP3 window (cut)", "mp3", cat({"ID3"}), cat({"ID3\x04", std::string(100, 'a')}), false, 45},
        {"BMP of declared size", "bmp", cat({"BM"}), cat({"BM", std::string(60, 'b')}), true, 55},
        {"generic shorter than its header, end found", "db", cat({"SQLite format 3"}), cat({"SQL"}), true, 55},
        {"generic shorter than its header, cut", "db", cat({"SQLite format 3"}), cat({"SQL"}), false, 0},
    };
    for (const auto& c : cases) {
        const CarveScore got = score_carved_file(c.ext, c.header, c.data, c.footer_verified);
        EXPECT_EQ(got.score, c.score) << c.name;
        EXPECT_EQ(got.label, detail::_label_for_score(c.score)) << c.name;
    }
}

// The checks written the plain way, over the whole file at once.
int plain_score(const std::string& ext, ByteView header, ByteView d, bool fv) {
    auto has = [&](ByteView hay, std::string_view w) { return find_bytes(hay, sv(w)) != NOT_FOUND; };
    auto begins = [&](std::string_view w) { return d.size() >= w.size() && std::ranges::equal(sv(w), d.first(w.size())); };
    auto last = [&](std::size_t n) { return d.subspan(d.size() - std::min(n, d.size())); };
    if (ext == "jpg") {
        if (d.size() < 4 || !begins("\xFF\xD8")) return 0;
        int s = 40 + ((d[d.size() - 2] == 0xFF && d[d.size() - 1] == 0xD9) ? 30 : 0);
        std::size_t pos = 2;
        int count = 0;
        // The size is at least 4 here, so size - 1 cannot wrap, and stopping there keeps d[pos +
        // 1] readable. Position 4096 and the eighth marker also end the walk.
        while (pos < std::min<std::size_t>(d.size() - 1, 4096) && count < 8) {
            if (d[pos] != 0xFF) break;
            const int m = d[pos + 1];
            // Steps one byte, not two, because the second 0xFF of a pair may itself begin a
            // marker: FF FF D0 counts once, from its second byte.
            if (m == 0 || m == 0xFF) { pos += 1; continue; }
            // These markers (restart, start and end of image) carry no length field, so only their
            // two bytes are skipped.
            if (m >= 0xD0 && m <= 0xD9) { pos += 2; ++count; continue; }
            if (d.size() - pos < 4) break;
            const std::size_t len = (std::size_t{d[pos + 2]} << 8) | d[pos + 3];
            if (len < 2) break;
            // The length counts its own two bytes but not the marker. A segment that runs past the
            // end of the data is still counted, and the loop condition then ends the walk.
            pos += 2 + len;
            ++count;
        }
        return std::min(100, s + std::min(30, 4 * count));
    }
    if (ext == "png") {
        if (d.size() < 8 || !begins(PNG_SIG)) return 0;
        return 40 + (std::ranges::equal(sv(IEND), last(8)) ? 30 : 0) +
               (d.size() >= 16 && std::equal(d.begin() + 12, d.begin() + 16, "IHDR") ? 30 : 0);
    }
    if (ext == "pdf") {
        if (d.size() < 5 || !begins("%PDF-")) return 0;
        // The trailer word and /Root share one award of 15, so a file with both gains no more than
        // a file with one.
        return std::min(100, 40 + (has(last(1024), "%%EOF") ? 30 : 0) + (has(d, "trailer") || has(d, "/Root") ? 15 : 0) +
                                 (has(d, "startxref") ? 15 : 0));
    }
    if (ext == "zip") {
        if (d.size() < 4 || !begins("PK\x03\x04")) return 0;
        return 40 + (has(last(256), "PK\x05\x06") || has(d, "PK\x01\x02") ? 40 : 0);
    }
    const int s = d.size() >= header.size() && std::equal(header.begin(), header.end(), d.begin()) ? 45 : 0;
    // A verified footer lifts the score to 55 even when the header does not match.
    return fv && s < 55 ? 55 : s;
}

// Streaming the bytes in pieces of any size must give the plain verdict. The inputs are built
// from the words and markers each check looks for, so that many land on piece edges.
TEST(CarvedFileScorer, PiecewiseEqualsWholeFile) {
    std::mt19937 rng(7);
    const std::vector<std::pair<std::string, Bytes>> kinds = {
        {"jpg", cat({"\xFF\xD8\xFF"})}, {"png", cat({PNG_SIG})}, {"pdf", cat({"%PDF-"})},
        {"zip", cat({"PK\x03\x04"})},   {"bmp", cat({"BM"})},
    };
    const std::vector<std::string> atoms = {
        std::string("\xFF\xE1\x00\x06", 4), "\xFF\xD9", "\xFF\xD0", std::string("\xFF\x00", 2), "\xFF",
        std::string(IEND), "IHDR", "trailer", "/Root", "startxref", "%%EOF", "PK\x05\x06", "PK\x01\x02",
        std::string(300, 'z'), std::string(1500, 'q'), "x",
    };
    for (int round = 0; round < 3000; ++round) {
        const auto& [ext, header] = kinds[rng() % kinds.size()];
        Bytes data = (rng() % 8) ? header : Bytes{};
        if (ext == "png" && rng() % 2) {
            Bytes rest = cat({std::string_view("\x00\x00\x00\x0D", 4), "IHDR"});
            data.insert(data.end(), rest.begin(), rest.end());
        }
        const int n_atoms = static_cast<int>(rng() % 12);
        for (int i = 0; i < n_atoms; ++i) {
            const auto& a = atoms[rng() % atoms.size()];
            data.insert(data.end(), a.begin(), a.end());
        }
        const bool fv = rng() % 2;
        CarvedFileScorer scorer(ext, header);
        std::size_t pos = 0;
        while (pos < data.size()) {
            // Two ranges of step size: 1 to 9 bytes, which splits markers between pieces, and up
            // to 2000 bytes, which puts several in one piece.
            const std::size_t step = std::min<std::size_t>(data.size() - pos, 1 + rng() % (rng() % 3 ? 9 : 2000));
            // The final piece is flagged as last only about half the time, so the score must not
            // depend on that flag.
            const bool last = pos + step == data.size() && rng() % 2;
            scorer.append(ByteView(data).subspan(pos, step), last);
            pos += step;
        }
        const int expected = plain_score(ext, header, data, fv);
        ASSERT_EQ(scorer.score(fv).score, expected) << "round " << round << " ext " << ext;
        ASSERT_EQ(score_carved_file(ext, header, data, fv).score, expected) << "round " << round;
        ASSERT_EQ(scorer.size(), data.size());
    }
}

}  // namespace
}  // namespace ravlen
