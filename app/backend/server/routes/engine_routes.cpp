/*
 * Assembles the engine's route table from the register function of each area, and adds the two
 * event streams here.
 */
#include "server/routes/engine_routes.h"

#include "server/jobs/job_events.h"
#include "server/jobs/state.h"

namespace ravlen {

void register_all_routes(RouteTable& table) {
    register_stream_routes(table);
    register_lifecycle_routes(table);
    register_drivetest_routes(table);
    register_scan_routes(table);
    register_recover_routes(table);
}

std::shared_ptr<const RouteTable> engine_routes() {
    // Built on the first call, even with several threads calling at once; later calls share the
    // same const table.
    static const std::shared_ptr<const RouteTable> table = [] {
        auto t = std::make_shared<RouteTable>();
        register_all_routes(*t);
        return t;
    }();
    return table;
}

void register_stream_routes(RouteTable& table, std::chrono::milliseconds keepalive) {
    table.add("GET", "/api/scan-stream", [keepalive](ApiRequest& request) {
        // The lock and the client list must belong to the same job, here the scan.
        return stream_events(request, SCAN_LOCK, SSE_CLIENTS, keepalive);
    });
    table.add("GET", "/api/drivetest-stream", [keepalive](ApiRequest& request) {
        return stream_events(request, DRIVE_TEST_LOCK, DRIVE_TEST_SSE_CLIENTS, keepalive);
    });
}

}  // namespace ravlen
