#pragma once
// Test support for the filesystem parsers: the committed images made by the scripts in
// tests/fixtures/ (make_fat_images.sh, make_exfat_ntfs_images.sh), unpacked for a test, and
// The Sleuth Kit's `fls` and `icat` run on them as the reference.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace ravlen::test {

// Path of a committed fixture; RAVLEN_FS_FIXTURES names another folder (freshly made images).
std::string fixture_path(const std::string& name);

// A gzip-compressed image unpacked into a temporary file, removed with the object.
class UnpackedImage {
public:
    explicit UnpackedImage(const std::string& gz_path);
    ~UnpackedImage();
    UnpackedImage(const UnpackedImage&) = delete;
    UnpackedImage& operator=(const UnpackedImage&) = delete;
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool ok_ = false;
};

// Standard output of a shell command, or nothing when it fails.
std::optional<std::string> run_command(const std::string& command);
bool tool_available(const std::string& name);

// One line of `fls -r -l -p`, run with TZ=UTC.
struct FlsEntry {
    std::string type;      // "r/r", "d/d", "-/r", "V/V" ...
    bool deleted = false;  // the name is unallocated ("*")
    bool reallocated = false;
    std::string address;   // as icat takes it: "65-128-2" or "74"
    std::uint64_t inode = 0;
    std::string path;      // full path from the root, without a leading "/"; ":stream" kept
    std::int64_t size = 0;
    std::string modified;  // the last-write time as fls prints it in UTC: "2024-05-06 07:08:10 (UTC)"

    bool is_dir() const { return type.size() == 3 && type[2] == 'd'; }
    bool is_file() const { return type.size() == 3 && type[2] == 'r'; }
    // The path without a named-stream suffix, and whether there was one.
    std::string base_path() const;
    bool named_stream() const { return base_path() != path; }
    std::string name() const;  // last component of base_path()
};

// `sector_offset`: the volume starts that many 512-byte sectors into the image (fls -o, icat -o).
std::vector<FlsEntry> fls_entries(const std::string& image, std::int64_t sector_offset = 0);
std::optional<Bytes> icat(const std::string& image, const std::string& address, std::int64_t sector_offset = 0);

}  // namespace ravlen::test
