// Segment arithmetic, file names and bookkeeping of the test-file storage, the same on every
// platform; the transfers themselves are in storage_<platform>.cpp.
#include <algorithm>
#include <utility>

#include "drive_storage/storage_io.h"
#include "drive_storage/drive_storage.h"

namespace ravlen::drive_detail {
namespace {

// "RavlenDriveTest_SAFE_TO_DELETE.tmp" -> {"RavlenDriveTest_SAFE_TO_DELETE", ".tmp"}
std::pair<std::string, std::string> split_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    // A name whose only dot comes first counts as all stem: ".tmp" gives {".tmp", ""}.
    if (dot == std::string::npos || dot == 0) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

std::string join(const std::string& folder, const std::string& name) {
    // An empty folder leaves the bare name, which is relative to the working directory.
    if (folder.empty() || folder.back() == '/' || folder.back() == '\\') return folder + name;
    return folder + "/" + name;
}

}  // namespace

std::string numbered_path(const std::string& path, int attempt) {
    if (attempt <= 1) return path;
    const std::size_t slash = path.find_last_of("/\\");
    // Only the last path component is split, so a dot in a folder name is never taken for the
    // extension: "/a.b/x_1.tmp" with attempt 2 becomes "/a.b/x_1 (2).tmp".
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const auto [stem, ext] = split_extension(path.substr(name_at));
    return path.substr(0, name_at) + stem + " (" + std::to_string(attempt) + ")" + ext;
}

std::string segment_file_name(const std::string& base_name, std::uint64_t index) {
    const auto [stem, ext] = split_extension(base_name);
    // Indexes count from 0, file names from 1.
    return stem + "_" + std::to_string(index + 1) + ext;
}

std::string point_file_name(const std::string& base_name, std::uint64_t offset) {
    const auto [stem, ext] = split_extension(base_name);
    return stem + "_at_" + std::to_string(offset) + ext;
}

SegmentedFile::SegmentedFile(std::string folder, std::string base_name)
    : folder_(std::move(folder)), base_name_(std::move(base_name)) {}

std::string SegmentedFile::segment_path(std::uint64_t index) const {
    return join(folder_, segment_file_name(base_name_, index));
}

// Cuts the data at segment boundaries: 8 MiB at offset 1069547520 become 4 MiB at the end of
// segment 0 and 4 MiB at position 0 of segment 1. If a later piece throws, the earlier ones stay
// written.
void SegmentedFile::pwrite(std::uint64_t offset, ByteView data, const TickCallback& tick) {
    std::size_t done = 0;
    while (done < data.size()) {
        const std::uint64_t position = offset + done;
        const std::uint64_t index = position / FILE_CHUNK_SIZE;
        const std::uint64_t local = position % FILE_CHUNK_SIZE;
        // local is always below FILE_CHUNK_SIZE, so a piece has at least one byte and the loop
        // ends.
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(data.size() - done, FILE_CHUNK_SIZE - local));
        write_piece(open_segment(index), local, data.subspan(done, piece), tick);
        done += piece;
    }
}

Bytes SegmentedFile::pread(std::uint64_t offset, std::size_t n, const TickCallback& tick) {
    Bytes out;
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t position = offset + done;
        const std::uint64_t index = position / FILE_CHUNK_SIZE;
        const std::uint64_t local = position % FILE_CHUNK_SIZE;
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, FILE_CHUNK_SIZE - local));
        // A test reads only what it wrote in this run; anything else ends the read.
        const auto it = segments_.find(index);
        // close() empties segments_ but not created_, so a read after it stops here and does not
        // reopen the file.
        if (!created_.contains(index) || it == segments_.end() || !is_readable(*it->second)) break;
        Bytes got = read_piece(*it->second, local, piece, tick);
        if (out.empty()) {
            out = std::move(got);  // the usual single piece, without a second copy
        } else {
            out.insert(out.end(), got.begin(), got.end());
        }
        done += piece;
    }
    return out;
}

void SegmentedFile::remove_all() noexcept {
    // Goes by the recorded paths, since a file may have got a numbered name instead of the one
    // segment_path gives. They outlast close(), so handles can be released first and the files
    // deleted afterwards.
    for (const auto& [index, path] : created_) remove_file_quietly(path);
}

PointFileSet::PointFileSet(std::string folder, std::string base_name)
    : folder_(std::move(folder)), base_name_(std::move(base_name)) {}

// Gives the wanted name only; the path of the file really created for the offset is in created_.
std::string PointFileSet::point_path(std::uint64_t offset) const {
    return join(folder_, point_file_name(base_name_, offset));
}

void PointFileSet::remove_all() noexcept {
    // Files of other runs in the same folder stay, because only paths in created_ are visited.
    for (const auto& [offset, path] : created_) remove_file_quietly(path);
}

}  // namespace ravlen::drive_detail
