// POST /api/recover: write the chosen found files to a destination folder.

#include <cmath>
#include <filesystem>

#include "common/utf8_path.h"
#include "recovery/recovery.h"
#include "server/http/route_table.h"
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
    std::string source_path;
    {
        std::lock_guard lock(SCAN_LOCK);
        source_path = SCAN_STATE.target_path;
    }
    if (is_unsafe_output_dir(output_dir, source_path)) {
        return json_reply(Json{{"status", "error"},
                               {"message",
                                "Refusing to save recovered files inside the same folder/drive you just scanned. Writing "
                                "there risks overwriting other not-yet-recovered deleted data before you get to it "
                                "\xE2\x80\x94 choose a different destination (e.g. a different drive)."}},
                          400);
    }
    const std::filesystem::path output_folder = path_from_utf8(output_dir);
    std::filesystem::create_directories(output_folder);

    // The chosen records are copied under the lock and read and written after it is released, so
    // a long copy holds up neither the scan nor the other routes.
    std::vector<FoundFile> chosen;
    {
        std::lock_guard lock(SCAN_LOCK);
        const auto count = static_cast<std::int64_t>(SCAN_STATE.found_files.size());
        for (const Json& id : ids) {
            // Unsigned values beyond the signed range are out of range like any other.
            if (id.is_number_unsigned() && id.get<std::uint64_t>() > static_cast<std::uint64_t>(count)) continue;
            const std::int64_t index = id.get<std::int64_t>();
            if (index >= 0 && index < count) chosen.push_back(SCAN_STATE.found_files[static_cast<std::size_t>(index)]);
        }
    }
    const RecoveryTally tally = recover_records(chosen, output_folder);
    return json_reply(Json{{"status", "success"}, {"message", tally.summary()}, {"output_dir", output_dir}});
}

}  // namespace

void register_recover_routes(RouteTable& table) { table.add("POST", "/api/recover", recover); }

}  // namespace ravlen
