// POST /api/recover: write the chosen found files to a destination folder.

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/utf8_path.h"
#include "recovery/recovery.h"
#include "server/http/route_table.h"
#include "server/jobs/disk_claims.h"
#include "server/jobs/state.h"

namespace ravlen {
namespace {

Reply recover(ApiRequest& request) {
    const Json ids = request.body.value("file_ids", Json::array());
    if (!ids.is_array()) throw std::invalid_argument("file_ids is not a list");
    for (const Json& id : ids) {
        if (!id.is_number_integer()) throw std::invalid_argument("file_ids holds a value that is not an integer");
    }
    const std::string output_dir = recovery_output_dir(request.body.value("custom_path", std::string()),
                                                       static_cast<std::int64_t>(std::floor(now_seconds())));
    // The chosen records are copied under the lock and read and written after it is released, so
    // a long copy holds up neither the scan nor the other routes. The raw sources they name are
    // gathered on the way: a folder scan's records come from the disk behind the folder, and a
    // loaded session's from wherever its scan read.
    std::vector<FoundFile> chosen;
    std::set<std::string> sources;
    {
        std::lock_guard lock(SCAN_LOCK);
        sources.insert(SCAN_STATE.target_path);
        const auto count = static_cast<std::int64_t>(SCAN_STATE.found_files.size());
        for (const Json& id : ids) {
            // Unsigned values beyond the signed range are out of range like any other.
            if (id.is_number_unsigned() && id.get<std::uint64_t>() > static_cast<std::uint64_t>(count)) continue;
            const std::int64_t index = id.get<std::int64_t>();
            if (index < 0 || index >= count) continue;
            const FoundFile& record = SCAN_STATE.found_files[static_cast<std::size_t>(index)];
            if (const auto it = record.find("source_path"); it != record.end() && it->is_string()) {
                sources.insert(it->get<std::string>());
            }
            chosen.push_back(record);
        }
    }
    for (const std::string& source : sources) {
        if (!is_unsafe_output_dir(output_dir, source)) continue;
        return json_reply(Json{{"status", "error"},
                               {"message",
                                "Refusing to save recovered files inside the same folder/drive you just scanned. Writing "
                                "there risks overwriting other not-yet-recovered deleted data before you get to it "
                                "\xE2\x80\x94 choose a different destination (e.g. a different drive)."}},
                          400);
    }
    std::vector<std::string> disks;
    for (const std::string& source : sources) disks.push_back(disk_of(source));
    const DiskClaimAttempt reading = claim_disks(DiskUse::read, disks, "recovery");
    if (!reading.claim) {
        return json_reply(Json{{"status", "error"},
                               {"message", "A drive test is writing to the disk these files are read from, over the "
                                           "very space where deleted files lie. Stop the drive test or let it finish first."}},
                          409);
    }
    const std::filesystem::path output_folder = path_from_utf8(output_dir);
    std::filesystem::create_directories(output_folder);
    const RecoveryTally tally = recover_records(chosen, output_folder);
    return json_reply(Json{{"status", "success"}, {"message", tally.summary()}, {"output_dir", output_dir}});
}

}  // namespace

void register_recover_routes(RouteTable& table) { table.add("POST", "/api/recover", recover); }

}  // namespace ravlen
