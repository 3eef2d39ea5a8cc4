// POST /api/drivetest/start, /stop and /pause; GET /api/drivetest-status,
// /api/drivetest-suggest-capacity and /api/drivetest/raw-preview.

#include <filesystem>

#include "core/errors.h"
#include "block_probe/block_probe.h"
#include "platform/program.h"
#include "core/text.h"
#include "platform/user_paths.h"
#include "platform/utf8_path.h"
#include "server/http/route_table.h"
#include "server/jobs/disk_claims.h"
#include "server/jobs/drivetest_job.h"
#include "server/jobs/state.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;

const char* const ALREADY_RUNNING = "A drive test is already running.";
const char* const BAD_CLAIM = "Claimed capacity must be a positive number of bytes.";

Reply error_reply(int status, const std::string& message) {
    return json_reply(Json{{"status", "error"}, {"message", message}}, status);
}

// A snapshot: the lock is gone on return and a test may start right after, which is why start()
// also checks what start_drive_test_job returns.
bool test_running() {
    std::lock_guard lock(DRIVE_TEST_LOCK);
    return DRIVE_TEST_STATE.is_running;
}

// The drive test fills the free space of its disk, where the deleted files that a scan or a
// recovery reads lie.
DiskClaimAttempt claim_for_test(const std::string& target) {
    // disk_busy() compares the name of the refusing job with "drive test", so the two texts must
    // stay the same.
    return claim_disks(DiskUse::write, {disk_of(target)}, "drive test");
}

// Takes the refused_by of a failed claim. For "scan" the text begins "A scan is reading the disk
// that holds this folder".
std::string disk_busy(const std::string& job) {
    if (job == "drive test") return ALREADY_RUNNING;
    return "A " + job + " is reading the disk that holds this folder, and a drive test would overwrite the deleted "
           "files on it. Wait until the " + job + " has finished, or test a folder on another disk.";
}

// "~" and "~/..." name the home folder.
std::string expand_home(const std::string& path) {
    // substr(1) drops the tilde and keeps the slash: with the home /home/user, "~/usb" becomes
    // "/home/user/usb". "~other/usb" is returned unchanged.
    if (path == "~" || path.rfind("~/", 0) == 0) return path_to_utf8(home_directory()) + path.substr(1);
    return path;
}

// Picks one of three methods, and all of them go the same way: check the request, claim the disk,
// then hand the claim to the job. The claim comes last, so a request refused by the checks has not
// touched it.
Reply start(ApiRequest& request) {
    if (test_running()) return error_reply(409, ALREADY_RUNNING);
    const Json& body = request.body;
    const Json target_member = body.value("target_dir", Json(""));
    // A target that is not a string becomes empty, which every method below refuses with 400.
    const std::string sent = target_member.is_string() ? target_member.get<std::string>() : "";
    // Only the folder test uses the expanded path; the raw methods work on the trimmed text as it
    // was sent.
    const std::string target_dir = expand_home(std::string(trim(sent)));
    const std::int64_t claimed_bytes = detail::byte_count(body.value("claimed_bytes", Json(0)));
    std::optional<std::int64_t> max_test_bytes;
    const Json max_member = body.value("max_test_bytes", Json());
    // Missing, null, false, 0, "", [] and {} all mean that the test has no cap.
    const bool no_cap = max_member.is_null() || max_member == false || max_member == 0 || max_member == "" ||
                        max_member == Json::array() || max_member == Json::object();
    if (!no_cap) {
        const std::int64_t cap = detail::byte_count(max_member);
        // A value that converts to zero or less also leaves the test without a cap.
        if (cap > 0) max_test_bytes = cap;
    }
    const Json method_member = body.value("method", Json("full"));
    // Only these two exact names lead to raw writing. Anything else, such as "QUICK_RAW" or a
    // number, runs the folder test.
    const std::string method = method_member == "quick_raw" || method_member == "probe_raw"
                                   ? method_member.get<std::string>()
                                   : "full";

    if (method == "probe_raw") {
        const std::string device(trim(sent));
        if (device.empty()) return error_reply(400, "Choose a block device to probe.");
        // An empty text means that the device is accepted; otherwise it is the reason shown to the
        // user.
        if (const std::string why = block_device_refusal(device); !why.empty()) return error_reply(400, why);
        {
            std::lock_guard lock(SCAN_LOCK);
            // Asked before the disk claim so that the answer can name the device and say what to
            // do. A scan on another disk does not stop the probe.
            if (SCAN_STATE.is_running && on_same_disk(device, SCAN_STATE.target_path)) {
                return error_reply(409, "A scan is running on " + device + "; stop it before probing the device.");
            }
        }
        // A missing member reads as null and fails the comparison, so silence is not consent.
        if (body.value("confirm_destructive", Json()) != RAW_CONFIRMATION_PHRASE) {
            return error_reply(400, "Raw testing writes to the device itself and requires explicit confirmation.");
        }
        const DiskClaimAttempt disk = claim_for_test(device);
        if (!disk.claim) return error_reply(409, disk_busy(disk.refused_by));
        // The claimed capacity is optional for a probe, unlike in the other two methods: -1 is
        // passed on as 0.
        const std::int64_t claim = claimed_bytes > 0 ? claimed_bytes : 0;
        // False is answered as a test already running, which covers one that began after the check
        // at the top.
        if (!start_drive_test_job(device, device, claim, std::nullopt, "probe_raw", false, disk.claim)) {
            return error_reply(409, ALREADY_RUNNING);
        }
        return json_reply(Json{{"status", "success"}, {"message", "Raw probe started on " + device}});
    }

    if (method == "quick_raw") {
        const std::string drive = drive_part(std::string(trim(sent)));
        if (sent.empty() || drive.empty()) return error_reply(400, "Choose a valid drive to test.");
        // Required here, since the drive is tested against the capacity it claims.
        if (claimed_bytes <= 0) return error_reply(400, BAD_CLAIM);
        // The one refusal with status 403 and needs_elevation, which tells it apart from the
        // others. An elevated copy started afterwards gets the port through try_port_takeover().
        if (!is_running_elevated()) {
            return json_reply(
                Json{{"status", "error"},
                     {"message",
                      "Raw device testing needs administrator privileges. Right-click \"Ravlen Recovery Pro.exe\" and "
                      "choose \"Run as administrator\" \xE2\x80\x94 this window will hand over to the administrator "
                      "copy automatically. Then start the test again there."},
                     {"needs_elevation", true}},
                403);
        }
        if (body.value("confirm_destructive", Json()) != RAW_CONFIRMATION_PHRASE) {
            return error_reply(400, "Raw testing overwrites the entire drive and requires explicit confirmation.");
        }
        // For the drive "E:" the claim is made on "E:\".
        const DiskClaimAttempt disk = claim_for_test(drive + "\\");
        if (!disk.claim) return error_reply(409, disk_busy(disk.refused_by));
        if (!start_drive_test_job(drive + "\\", drive, claimed_bytes, std::nullopt, "quick_raw", false, disk.claim)) {
            return error_reply(409, ALREADY_RUNNING);
        }
        return json_reply(Json{{"status", "success"}, {"message", "Raw drive test started on " + drive}});
    }

    std::error_code ec;
    // With the error code, a path that cannot be examined counts as no folder and gives a 400
    // instead of an exception.
    if (target_dir.empty() || !fs::is_directory(path_from_utf8(target_dir), ec)) {
        return error_reply(400, "Choose a valid, existing folder on the drive you want to test.");
    }
    if (claimed_bytes <= 0) return error_reply(400, BAD_CLAIM);
    // Checked before the claim, so a folder that cannot be written to is refused without reserving
    // its disk.
    if (!may_write(target_dir)) return error_reply(400, "No write permission for " + target_dir + ".");
    // Filler verification is always on for the full test; a request cannot turn it off.
    const DiskClaimAttempt disk = claim_for_test(target_dir);
    if (!disk.claim) return error_reply(409, disk_busy(disk.refused_by));
    // The only method that passes the cap on; both raw methods give the job no cap.
    if (!start_drive_test_job(target_dir, target_dir, claimed_bytes, max_test_bytes, "full", true, disk.claim)) {
        return error_reply(409, ALREADY_RUNNING);
    }
    return json_reply(Json{{"status", "success"}, {"message", "Drive test started on " + target_dir}});
}

Reply stop(ApiRequest&) { return request_stop(DRIVE_TEST_LOCK, DRIVE_TEST_STATE); }
Reply pause(ApiRequest&) { return toggle_pause(DRIVE_TEST_LOCK, DRIVE_TEST_STATE); }

Reply status(ApiRequest&) {
    Json answer = {{"status", "success"}};
    {
        // One lock around all the reads, so the answer shows a single moment and not, say, a
        // finished test beside the old result. The reply is built after the lock is released.
        std::lock_guard lock(DRIVE_TEST_LOCK);
        answer["is_running"] = DRIVE_TEST_STATE.is_running;
        answer["is_paused"] = DRIVE_TEST_STATE.is_paused;
        answer["target_dir"] = DRIVE_TEST_STATE.target_dir;
        answer["claimed_bytes"] = DRIVE_TEST_STATE.claimed_bytes;
        answer["result"] = DRIVE_TEST_STATE.result;
        // Left out when empty. start_server() sets it when it has put back the blocks of an
        // unfinished probe.
        if (!DRIVE_TEST_STATE.restore_notice.empty()) answer["restore_notice"] = DRIVE_TEST_STATE.restore_notice;
    }
    return json_reply(answer);
}

Reply suggest_capacity(ApiRequest& request) {
    try {
        // A folder whose volume cannot be read ends in the catch below, and the text of the
        // exception becomes the 400 answer.
        const VolumeSpace space = volume_space(expand_home(request.query_value("target_dir")));
        return json_reply(Json{{"status", "success"}, {"total_bytes", space.total}, {"free_bytes", space.free}});
    } catch (const std::exception& e) {
        return error_reply(400, e.what());
    }
}

Reply raw_preview(ApiRequest& request) {
    const std::string target_dir = expand_home(request.query_value("target_dir"));
    VolumeSpace space;
    try {
        space = volume_space(target_dir);
    } catch (const std::exception& e) {
        return error_reply(400, e.what());
    }
    // Stays null when the folder cannot be listed, which differs from 0 for an empty one; the
    // sizes are still sent.
    Json items = nullptr;
    std::error_code ec;
    std::int64_t count = 0;
    // Counts direct entries without going into subfolders: three files and a folder holding ten
    // more give 4. An error midway ends the loop with ec set, and the partial count is dropped.
    for (fs::directory_iterator it(path_from_utf8(target_dir), ec), end; !ec && it != end; it.increment(ec)) ++count;
    if (!ec) items = count;
    return json_reply(Json{{"status", "success"},
                           {"used_bytes", space.used},
                           {"total_bytes", space.total},
                           {"top_level_items", items}});
}

}  // namespace

// The handlers keep nothing between calls; start, stop, pause and status meet in DRIVE_TEST_STATE,
// while the other two read the volume afresh.
void register_drivetest_routes(RouteTable& table) {
    table.add("POST", "/api/drivetest/start", start);
    table.add("POST", "/api/drivetest/stop", stop);
    table.add("POST", "/api/drivetest/pause", pause);
    table.add("GET", "/api/drivetest-status", status);
    table.add("GET", "/api/drivetest-suggest-capacity", suggest_capacity);
    table.add("GET", "/api/drivetest/raw-preview", raw_preview);
}

}  // namespace ravlen
