// The metrics HTTP server: what a monitoring system scrapes on port 2112.
#pragma once

#include "core/context.h"
#include "core/taskpool.h"
#include "log/logger.h"

namespace loadwarden::metrics {

// Serves Exposition() on every IPv4 interface at port, for every path and
// method, until ctx ends; then stops taking connections and lets requests in
// progress finish, allowing 5 s. Blocks until the server has stopped. A server
// that cannot listen (the port is in use) logs the error and returns, so the
// rest of the program runs on without metrics. The caller has added 1 to
// group; Serve signals it when it returns.
void Serve(int port, const Context& ctx, WaitGroup& group, const log::LoggerPtr& logger);

}  // namespace loadwarden::metrics
