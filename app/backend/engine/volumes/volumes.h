#pragma once
// Volume discovery: which volumes a disk or image holds and where. The partition table is read
// first (MBR with its extended boot record chain, or GPT, whose protective MBR leads to it); a
// source without a table is one volume at offset 0 (a partition device, a "superfloppy" stick,
// a volume image). Damage found on the way becomes a notice and never an exception: a table that
// cannot be trusted gives the volumes it could read.
//
// Each volume is then read through an OffsetRawStream (io/raw_stream.h), so the filesystem
// parsers see it as they would see a volume image.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "io/raw_stream.h"

namespace ravlen {

// Logical partitions read from one extended partition, at most.
inline constexpr int MAX_LOGICAL_PARTITIONS = 256;
// Largest GPT entry array read (128 entries of 128 bytes is the usual 16 KiB).
inline constexpr std::uint64_t MAX_GPT_ARRAY_BYTES = 1 << 20;

struct Volume {
    std::int64_t offset = 0;  // bytes from the start of the disk
    std::int64_t length = 0;  // bytes; 0 when the disk's size is unknown and nothing bounds it
    int number = 0;           // partition number (1-4 primary, 5+ logical, GPT entry + 1); 0 otherwise
    std::string source;       // "mbr", "gpt", "none" (the source is one volume) or "lost" (found by its boot sector)
    std::string filesystem;   // "FAT12", "FAT16", "FAT32", "exFAT", "NTFS" or "" when unrecognised
    std::int64_t extent = 0;  // the length the filesystem's boot sector declares; 0 when unrecognised

    // "Partition 2 · NTFS · 64 GB", "Lost volume · FAT32 · 2.1 GB"; "" for the whole source.
    std::string label() const;
};

struct VolumeMap {
    std::string scheme = "none";  // "mbr", "gpt" or "none"
    std::vector<Volume> volumes;
    std::vector<std::string> notices;
};

// The filesystem whose boot sector `sector` is, with the volume length it declares. A boot
// sector whose declared volume would not fit in `room` bytes (when given) is refused; so is
// anything that is not a plausible FAT12/16/32, exFAT or NTFS boot sector.
struct BootSector {
    std::string filesystem;
    std::int64_t length = 0;
};
std::optional<BootSector> classify_boot_sector(ByteView sector, std::optional<std::int64_t> room = std::nullopt);

// Whether `sector` could be a FAT family boot sector at all, damaged or not: it starts with an x86
// jump (EB or E9) or ends in the boot signature. Photos, video and compressed data almost never do,
// and the FAT walk reads any such sector as a volume of default geometry and lists its bytes as
// directory entries.
bool may_be_boot_sector(ByteView sector);

// Reads the partition table of `stream`. `disk_size` bounds every partition (entries past it
// are clipped with a notice); without it nothing is clipped and no GPT backup header is tried.
// Stream errors while reading the table end the discovery with a notice.
VolumeMap discover_volumes(RawStream& stream, std::optional<std::int64_t> disk_size);

// Volumes that no table lists, found by their boot sectors while a deep scan reads the disk
// (a table that was wiped or rewritten). A sector is taken when it is a FAT, exFAT or NTFS boot
// sector, it lies outside every listed partition, outside the extent of a volume recognised at
// offset 0 and outside every volume found before it, and the volume it declares fits the disk.
// It may be a backup boot sector (FAT32 keeps one 6 sectors in, exFAT 12 sectors in, NTFS at the
// volume's last sector): the volume is placed where its allocation table or MFT really is, and a
// sector for which neither place holds one is passed over.
class LostVolumeFinder {
public:
    LostVolumeFinder(const VolumeMap& listed, std::optional<std::int64_t> disk_size);
    // Looks at every 512-byte-aligned sector of `chunk`, which starts `offset` bytes into the
    // disk that `stream` reads; the few reads that place a volume leave the stream's position
    // where it was. Read errors pass the sector over.
    void scan_chunk(ByteView chunk, std::int64_t offset, RawStream& stream);
    // The volumes found ("lost"), in the order found.
    const std::vector<Volume>& found() const { return found_; }

private:
    bool covered(std::int64_t offset) const;

    std::vector<std::pair<std::int64_t, std::int64_t>> covered_;  // [start, end) ranges
    std::vector<std::int64_t> listed_offsets_;
    std::optional<std::int64_t> disk_size_;
    std::vector<Volume> found_;
    std::size_t checked_ = 0;
};

// Most boot-sector lookalikes checked per scan (each costs a read or two), and most volumes found.
inline constexpr std::size_t MAX_LOST_CANDIDATES = 4096;
inline constexpr std::size_t MAX_LOST_VOLUMES = 64;

// What a disk or volume holds, in a few words: "GPT: 2 partitions", "MBR: 1 partition",
// "exFAT", or "" when nothing is recognised.
std::string describe_contents(const VolumeMap& map);

// A byte count for labels: "512 B", "31 MB", "2.1 GB", "64 GB" (decimal units, as drives are sold).
std::string short_size(std::int64_t bytes);

}  // namespace ravlen
