// The metrics HTTP server: what a monitoring system scrapes on port 2112.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/taskpool.h"
#include "core/timestamp.h"
#include "log/logger.h"

namespace loadwarden::metrics {

// How long the server waits for its clients. A client that is slower than
// these is cut off, so that no number of slow or silent clients can keep the
// scrapes from being answered or the server from stopping.
struct ServerLimits {
  // For the first byte of a request, on a new connection or between requests.
  Duration idle = std::chrono::seconds(5);
  // From the first byte of a request to its last, body included.
  Duration request = std::chrono::seconds(10);
  // For the client to take a whole response.
  Duration response = std::chrono::seconds(10);
  // For requests in progress when ctx ends; connections still open after it are cut.
  Duration shutdownGrace = std::chrono::seconds(5);
  // Open connections at most; more wait to be accepted until one closes.
  size_t connections = 64;
};

// A document served at one path beside the metrics, to GET and HEAD only:
// nothing served here changes anything.
struct Page {
  std::string contentType;
  // Extra header lines, each ending in "\r\n".
  std::string headers;
  // The body, made on the server's thread for each request: keep it cheap.
  std::function<std::shared_ptr<const std::string>()> body;
  // The body as a gzip stream, for a page that keeps one ready (none: the
  // server compresses body() for each client that takes gzip).
  std::function<std::shared_ptr<const std::string>()> gzipped;
};

// By exact path ("/status"); a query string is ignored.
using Pages = std::map<std::string, Page, std::less<>>;

// Serves Exposition() at port on every interface, IPv6 and IPv4 (IPv4 alone
// where the host has no IPv6), for every path and method but the pages',
// until ctx ends;
// then stops taking connections, closes idle ones and lets requests in
// progress finish, allowing limits.shutdownGrace. Blocks until the server has
// stopped. A server that cannot listen (the port is in use) logs the error and
// returns, so the rest of the program runs on without metrics. The caller has
// added 1 to group; Serve signals it when it returns.
void Serve(int port, const Context& ctx, WaitGroup& group, const log::LoggerPtr& logger,
           const ServerLimits& limits = {}, Pages pages = {});

}  // namespace loadwarden::metrics
