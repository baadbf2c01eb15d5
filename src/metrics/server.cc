#include "metrics/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "core/syserror.h"
#include "metrics/exposition.h"

namespace loadwarden::metrics {

namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownGrace = 5s;
// Scrapes come one at a time from one or two monitoring systems; the
// library's default of eight or more idle threads is wasted on the controller.
constexpr size_t kWorkers = 4;
// An idle keep-alive connection holds a worker and delays shutdown by up to
// this long; scrapers reconnect cheaply.
constexpr time_t kKeepAliveSeconds = 2;
// Nobody needs to send us anything; a large body must not fill the memory.
constexpr size_t kMaxRequestBody = 64 * 1024;

// httplib also sets SO_REUSEPORT, with which a second server binds a port that
// is in use without complaint and silently takes part of the scrapes. With
// SO_REUSEADDR alone such a bind fails, while a restart still binds a port
// whose old connections linger in TIME_WAIT.
void reuseAddressOnly(int sock) {
  const int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void answer(const httplib::Request&, httplib::Response& res) {
  res.set_content(Exposition(), kExpositionContentType);
}

// "listen tcp :2112: bind: address already in use".
Error socketError(const std::string& context, const char* op, int errnum) {
  const Error cause = errnum != 0 ? systemError(op, "", errnum) : Error(std::string(op) + " failed");
  return wrap(context, cause);
}

// Runs the server until ctx ends (no error) or it fails (the error).
std::optional<Error> listenAndServe(int port, const Context& ctx, const log::Logger& logger) {
  httplib::Server server;
  server.set_socket_options(reuseAddressOnly);
  server.set_tcp_nodelay(true);  // without it every keep-alive response waits for a delayed ACK
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_payload_max_length(kMaxRequestBody);
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // Every path and method gets the metrics; HEAD is answered by the GET route.
  server.Get(".*", answer);
  server.Post(".*", answer);
  server.Put(".*", answer);
  server.Patch(".*", answer);
  server.Delete(".*", answer);
  server.Options(".*", answer);

  if (!server.bind_to_port("0.0.0.0", port)) {
    return socketError(fmt::format("listen tcp :{}", port), "bind", errno);
  }

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // listen has returned
  bool stopping = false;  // we asked it to
  std::thread stopper([&] {
    std::unique_lock lock(mu);
    if (ctx.waitUntil(cv, lock, [&] { return finished; })) return;  // it ended on its own
    stopping = true;
    const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    // stop() does nothing before listening has begun; when ctx ended during
    // start-up, wait for that moment (it is a matter of microseconds).
    while (!finished && !server.is_running()) cv.wait_for(lock, 1ms);
    if (!finished) server.stop();
    if (!cv.wait_until(lock, deadline, [&] { return finished; })) {
      logger.error("Error while shutting down metrics HTTP server", {{"error", ErrDeadlineExceeded}});
    }
  });

  bool ok = false;
  int errnum = 0;
  std::exception_ptr thrown;  // the stopper must be joined whatever listening ends with
  try {
    ok = server.listen_after_bind();
    errnum = errno;
  } catch (...) {
    thrown = std::current_exception();
  }
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  stopper.join();
  if (thrown) std::rethrow_exception(thrown);
  if (stopping || ok) return std::nullopt;
  return socketError(fmt::format("serve tcp :{}", port), "accept", errnum);
}

}  // namespace

void Serve(int port, const Context& ctx, WaitGroup& group, const log::LoggerPtr& logger) {
  logger->info("Starting metrics HTTP server", {{"port", port}});
  std::optional<Error> failure;
  try {
    failure = listenAndServe(port, ctx, *logger);
  } catch (const std::exception& e) {  // e.g. no thread could be started
    failure = Error(e.what());
  }
  if (failure) logger->error("Error while running metrics HTTP server", {{"error", *failure}});
  logger->info("Shut down metrics HTTP server");
  group.done();
}

}  // namespace loadwarden::metrics
