#include "synthetic_sandbox/synthetic_sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "platform/utf8_path.h"

namespace ravlen {
namespace {

constexpr std::size_t SECTOR = 512;
constexpr std::size_t RESERVED_SECTORS = 32;
constexpr std::size_t FAT_SECTORS = 32;
constexpr std::size_t CLUSTER = 8 * SECTOR;
constexpr std::size_t FAT1_OFFSET = RESERVED_SECTORS * SECTOR;               // 0x4000
constexpr std::size_t FAT2_OFFSET = FAT1_OFFSET + FAT_SECTORS * SECTOR;      // 0x8000
constexpr std::size_t HEAP_OFFSET = FAT2_OFFSET + FAT_SECTORS * SECTOR;      // 0xC000: cluster 2, the root

// The database host named in the text sample: a host on the local network.
constexpr const char* DATABASE_HOST = "db.internal.local";

struct Sample {
    const char* name;
    Bytes content;
};

Bytes hex(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Sample> samples() {
    return {
        {"Sample_Audio_Track.mp3",
         // ID3v2.4 header (tag size 31), a TIT2 frame whose size field says 13, the title, and
         // the start of an MPEG audio frame. The size fields stay short of the text on purpose.
         join({hex({0x49, 0x44, 0x33, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x54, 0x49, 0x54, 0x32, 0x00, 0x00,
                    0x00, 0x0D, 0x00, 0x00, 0x00}),
               to_bytes("Ravlen Audio Track"), hex({0xFF, 0xFB, 0x90, 0x44, 0x00, 0x00, 0x00})})},
        {"Studio_Voice_Recording.wav",
         // RIFF/WAVE, PCM mono 44.1 kHz 16-bit, an empty data chunk.
         hex({0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6D, 0x74,
              0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x88, 0x58,
              0x01, 0x00, 0x02, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00})},
        {"Financial_Q3_Report_2026.pdf",
         to_bytes("%PDF-1.7\n1 0 obj\n<< /Title (Confidential Financial Q3 Report 2026) /Author (Vorlanthias Data) "
                  ">>\nendobj\n%%EOF")},
        {"Project_Architecture_Diagram.png",
         // Signature, IHDR of 256 x 256 RGBA without its checksum, then IEND's type and checksum.
         hex({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x01,
              0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x06, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82})},
        {"Database_Passwords_Secret.txt",
         to_bytes(std::string("DATABASE_URL=postgres://admin:Marbleheath4815?@") + DATABASE_HOST +
                  ":5432/production\nSECRET_KEY=qwT_580264137_Lantern\n")},
        {"Family_Vacation_HighRes.jpg",
         // SOI, a JFIF APP0 segment, the head of a quantisation table whose length says 67, EOI.
         hex({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x01, 0x00, 0x60, 0x00, 0x60, 0x00, 0x00,
              0xFF, 0xDB, 0x00, 0x43, 0x00, 0x08, 0x06, 0x06, 0x07, 0x06, 0x05, 0x08, 0x07, 0x07, 0x07, 0x09, 0x08, 0xFF, 0xD9})},
    };
}

void put_le(Bytes& b, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Long-name entries of `name` (ASCII), all marked deleted, the last 13-character chunk first so
// that the first chunk stands right before the short entry. Unused positions of a short last
// chunk are 0xFF, with no terminator.
void write_long_name(Bytes& image, std::size_t& at, const std::string& name) {
    Bytes utf16;
    for (char c : name) {
        utf16.push_back(static_cast<std::uint8_t>(c));
        utf16.push_back(0);
    }
    const std::size_t chunks = (utf16.size() + 25) / 26;
    for (std::size_t k = chunks; k-- > 0;) {
        Bytes chunk(26, 0xFF);
        const std::size_t from = k * 26;
        std::copy(utf16.begin() + from, utf16.begin() + std::min(utf16.size(), from + 26), chunk.begin());
        image[at] = 0xE5;
        std::copy_n(chunk.begin(), 10, image.begin() + at + 1);
        image[at + 11] = 0x0F;
        std::copy_n(chunk.begin() + 10, 12, image.begin() + at + 14);
        std::copy_n(chunk.begin() + 22, 4, image.begin() + at + 28);
        at += 32;
    }
}

}  // namespace

Bytes synthetic_disk_image() {
    Bytes image(SYNTHETIC_IMAGE_SIZE, 0);

    // Boot sector: only what a FAT walk reads, and the end marker.
    const Bytes jump = hex({0xEB, 0x58, 0x90});
    std::copy(jump.begin(), jump.end(), image.begin());
    const std::string oem = "MSDOS5.0";
    std::copy(oem.begin(), oem.end(), image.begin() + 3);
    put_le(image, 11, SECTOR, 2);
    image[13] = CLUSTER / SECTOR;
    put_le(image, 14, RESERVED_SECTORS, 2);
    image[16] = 2;
    put_le(image, 36, FAT_SECTORS, 4);
    put_le(image, 44, 2, 4);
    image[510] = 0x55;
    image[511] = 0xAA;

    // Both FAT copies: media entry, reserved entry, the one-cluster root; the samples' entries
    // stay 0 as a deletion leaves them.
    for (std::size_t fat : {FAT1_OFFSET, FAT2_OFFSET}) {
        put_le(image, fat + 0, 0x0FFFFFF8, 4);
        put_le(image, fat + 4, 0x0FFFFFFF, 4);
        put_le(image, fat + 8, 0x0FFFFFFF, 4);
    }

    const std::vector<Sample> files = samples();
    std::size_t at = HEAP_OFFSET;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::uint32_t cluster = static_cast<std::uint32_t>(3 + i);
        write_long_name(image, at, files[i].name);
        char short_name[24];
        std::snprintf(short_name, sizeof short_name, "FILE%04uTMP", static_cast<unsigned>(i));
        image[at] = 0xE5;
        std::copy_n(short_name, 10, image.begin() + at + 1);  // the last "P" does not fit
        image[at + 11] = 0x20;
        put_le(image, at + 26, cluster, 2);
        put_le(image, at + 28, files[i].content.size(), 4);
        at += 32;
        const std::size_t data = HEAP_OFFSET + (cluster - 2) * CLUSTER;
        std::copy(files[i].content.begin(), files[i].content.end(), image.begin() + data);
    }
    return image;
}

std::string generate_synthetic_disk_image(const std::string& target_path) {
    const std::filesystem::path target = path_from_utf8(target_path);
    if (target.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) throw_os_error(ec.default_error_condition().value(), path_to_utf8(target.parent_path()));
    }
    const Bytes image = synthetic_disk_image();
    errno = 0;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (out) out.close();
    if (!out) throw_os_error(errno != 0 ? errno : EIO, target_path);
    return target_path;
}

}  // namespace ravlen
