#pragma once
// Every route of the engine, by area.
//
// Adding routes: put them in a file of their own (routes_<area>.cpp) with one function
// `void register_<area>_routes(RouteTable&)` that calls `table.add("GET" or "POST", "/api/...",
// handler)` for each exact path, declare that function below, and call it from
// register_all_routes() in engine_routes.cpp.

#include <chrono>
#include <memory>

#include "server/http/route_table.h"
#include "server/http/sse.h"

namespace ravlen {

// Every route of the engine.
void register_all_routes(RouteTable& table);
// A table made once with every route, shared by every server bound with it.
std::shared_ptr<const RouteTable> engine_routes();

void register_lifecycle_routes(RouteTable& table);  // routes_lifecycle.cpp
void register_drivetest_routes(RouteTable& table);  // routes_drivetest.cpp
void register_scan_routes(RouteTable& table);       // routes_scan.cpp
void register_recover_routes(RouteTable& table);    // routes_recover.cpp
// GET /api/scan-stream and GET /api/drivetest-stream.
void register_stream_routes(RouteTable& table, std::chrono::milliseconds keepalive = STREAM_KEEPALIVE_INTERVAL);

}  // namespace ravlen
