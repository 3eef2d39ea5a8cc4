// POST /api/heartbeat, POST /api/shutdown, GET /api/admin-status, POST /api/relaunch-elevated.

#include <thread>

#include "platform/program.h"
#include "server/http/route_table.h"
#include "server/jobs/state.h"

namespace ravlen {
namespace {

// Handles requests about the engine process itself: signs of life, its end and its administrator
// rights. A heartbeat just updates shared values under HEARTBEAT_LOCK. Shutdown asks the scan to
// stop and leaves the process exit to a callback that runs after the reply. The two elevation
// routes report or advise and change nothing.
constexpr auto SHUTDOWN_DELAY = std::chrono::milliseconds(300);

Reply heartbeat(ApiRequest&) {
    {
        // Time and count change under one lock, so a reader holding it sees both from the same
        // heartbeat.
        std::lock_guard lock(HEARTBEAT_LOCK);
        LAST_HEARTBEAT_AT = now_seconds();
        ++HEARTBEAT_COUNT;
    }
    return json_reply(Json{{"status", "ok"}});
}

Reply shutdown(ApiRequest& request) {
    // A non-object body has no `reason`: that is a route error like any wrong member type.
    if (request.body.value("reason", Json()) == "takeover") {
        // Only a takeover yields to running work; any other reason goes on to stop the scan. The
        // two locks are taken one after the other, never together, so no lock order arises here.
        bool busy = false;
        {
            std::lock_guard lock(SCAN_LOCK);
            busy = SCAN_STATE.is_running;
        }
        if (!busy) {
            std::lock_guard lock(DRIVE_TEST_LOCK);
            busy = DRIVE_TEST_STATE.is_running;
        }
        if (busy) return json_reply(Json{{"status", "error"}, {"message", "Busy: a scan or drive test is running."}}, 409);
    }
    {
        std::lock_guard lock(SCAN_LOCK);
        SCAN_STATE.stop_requested = true;
    }
    Reply reply = json_reply(Json{{"status", "success"}});
    // The detached thread does the waiting, so the sender is not held up and the answer has 300 ms
    // to reach the client before the process ends.
    reply.after_sent = [] {
        std::thread([] {
            std::this_thread::sleep_for(SHUTDOWN_DELAY);
            end_process(0);
        }).detach();
    };
    return reply;
}

Reply admin_status(ApiRequest&) {
    return json_reply(Json{{"status", "success"}, {"is_elevated", is_running_elevated()}});
}

Reply relaunch_elevated(ApiRequest&) {
    if (is_running_elevated()) {
        return json_reply(Json{{"status", "success"}, {"message", "Already running as administrator."}});
    }
    return json_reply(Json{
        {"status", "info"},
        {"message",
         "Right-click \"Ravlen Recovery Pro.exe\" on your Desktop and choose \"Run as administrator\". This window "
         "will close and hand over to the administrator copy automatically \xE2\x80\x94 raw testing will be available "
         "there."}});
}

}  // namespace

void register_lifecycle_routes(RouteTable& table) {
    table.add("POST", "/api/heartbeat", heartbeat);
    table.add("POST", "/api/shutdown", shutdown);
    table.add("GET", "/api/admin-status", admin_status);
    table.add("POST", "/api/relaunch-elevated", relaunch_elevated);
}

}  // namespace ravlen
