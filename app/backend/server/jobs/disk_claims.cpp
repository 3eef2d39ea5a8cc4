/*
 * Keeps one process-wide table of the disks that running jobs hold, and grants or refuses new
 * claims against it. claim_disks looks for a conflict and inserts the new entry under the same
 * lock, so two jobs cannot both pass the check. The DiskClaim it returns carries the entry's id,
 * and its destructor erases that entry. disk_of turns a job's path into the id that claims are
 * compared by.
 */
#include "server/jobs/disk_claims.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/utf8_path.h"
#include "recovery/recovery.h"

namespace ravlen {
namespace {

struct Holder {
    DiskUse use;
    std::vector<std::string> disks;
    std::string label;
};

// Neither lock is ever held together with another lock of the engine.
std::mutex claims_mutex;
std::map<std::uint64_t, Holder> holders;  // guarded by claims_mutex
std::uint64_t next_id = 1;                // guarded by claims_mutex

std::mutex lookup_mutex;
detail::DiskLookup disk_lookup;  // guarded by lookup_mutex

}  // namespace

DiskClaim::~DiskClaim() {
    std::lock_guard lock(claims_mutex);
    holders.erase(id_);
}

DiskClaimAttempt claim_disks(DiskUse use, const std::vector<std::string>& disks, const std::string& label) {
    std::vector<std::string> wanted;
    for (const std::string& disk : disks) {
        if (!disk.empty()) wanted.push_back(disk);
    }
    std::lock_guard lock(claims_mutex);
    for (const auto& [id, holder] : holders) {
        // Two readers never conflict; any other pairing goes on to the comparison of disks.
        if (use == DiskUse::read && holder.use == DiskUse::read) continue;
        for (const std::string& disk : wanted) {
            if (std::find(holder.disks.begin(), holder.disks.end(), disk) != holder.disks.end()) {
                return {nullptr, holder.label};
            }
        }
    }
    const std::uint64_t id = next_id++;
    holders.emplace(id, Holder{use, std::move(wanted), label});
    return {std::make_shared<DiskClaim>(id), ""};
}

std::string disk_of(const std::string& path) {
    if (path.empty()) return "";
    std::error_code ec;
    if (std::filesystem::is_regular_file(path_from_utf8(path), ec)) return "";
    detail::DiskLookup lookup;
    {
        // The function is copied out so that the lookup, which may be slow, runs without the lock.
        std::lock_guard lock(lookup_mutex);
        lookup = disk_lookup;
    }
    return lookup ? lookup(path) : detail::_whole_disk_id(path);
}

namespace detail {

void set_disk_lookup(DiskLookup lookup) {
    std::lock_guard lock(lookup_mutex);
    disk_lookup = std::move(lookup);
}

}  // namespace detail
}  // namespace ravlen
