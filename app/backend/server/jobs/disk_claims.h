#pragma once
// Which whole disks running jobs read (a scan, a recovery) and write (a drive test). A drive test
// fills a disk's free space, which is where deleted files lie: it must never run on a disk that a
// scan or a recovery is reading, nor may they start on a disk that a drive test is filling.
// Readers share a disk; a writer shares it with nobody.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ravlen {

enum class DiskUse { read, write };

// A running job's hold on its disks, released when the last owner lets go of it.
class DiskClaim {
public:
    explicit DiskClaim(std::uint64_t id) : id_(id) {}
    ~DiskClaim();
    DiskClaim(const DiskClaim&) = delete;
    DiskClaim& operator=(const DiskClaim&) = delete;

private:
    std::uint64_t id_;
};

struct DiskClaimAttempt {
    std::shared_ptr<DiskClaim> claim;  // null when refused
    std::string refused_by;           // then the label of a job in the way
};

// Claims `disks` (ids from disk_of; empty ones are skipped) for `use` on behalf of the job called
// `label` ("scan", "recovery", "drive test"). Refused when a running job uses one of them the
// other way, or, for writing, at all.
DiskClaimAttempt claim_disks(DiskUse use, const std::vector<std::string>& disks, const std::string& label);

// The whole disk a job touches when it works on `path`: that of a device node or of a folder's
// filesystem. Empty for a regular file (an image is read as a file, and filling the disk it lies
// on leaves it whole) and wherever the disk cannot be determined (which never refuses).
std::string disk_of(const std::string& path);

namespace detail {
// Replaces the whole-disk lookup behind disk_of for paths that are no regular file (tests); an
// empty function restores the real one.
using DiskLookup = std::function<std::string(const std::string& path)>;
void set_disk_lookup(DiskLookup lookup);
}  // namespace detail

}  // namespace ravlen
