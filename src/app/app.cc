#include "app/app.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "backend/amqprpc/amqprpc.h"
#include "backend/configprovider/configprovider.h"
#include "backend/configstorage/configstorage.h"
#include "backend/consumer/consumer.h"
#include "backend/idtagprovider/idtagprovider.h"
#include "backend/idtagstorage/idtagstorage.h"
#include "backend/publisher/publisher.h"
#include "core/backoff.h"
#include "core/context.h"
#include "core/signalcontext.h"
#include "core/taskpool.h"
#include "log/setup.h"
#include "metrics/server.h"
#include "service/service.h"
#include "status/board.h"
#include "status/pages.h"
#include "status/recentlog.h"

namespace loadwarden::app {
namespace {

constexpr int kMetricsPort = 2112;
constexpr const char* kDefaultLogFile = "/var/log/sitegrid.log";
// The broker on this machine with its default account; only ever the default
// of AMQP_SERVER_URL.
constexpr const char* kDefaultAmqpUrl = "amqp://guest:guest@localhost:5672/tavro";
constexpr const char* kDefaultStorageDir = ".";
// Warnings and errors the status page shows: a few dozen lines.
constexpr size_t kRecentLogLines = 40;

// A variable's value; the default only when it is absent (present but empty stays empty).
std::string env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // At once: no destructors, no waiting for the threads already running.
  _exit(2);
}

}  // namespace

int App::Run() {
  SignalContext signals;  // first, so every thread made later has the signals blocked
  const Context& ctx = signals.context();

  const std::string amqpUrl = env("AMQP_SERVER_URL", kDefaultAmqpUrl);
  // The status page shows the last warnings and errors, but never where the
  // broker is or how to log in to it.
  std::shared_ptr<status::RecentLog> recentLog;
  const auto logger = log::setupLogger(env("LOG_FILE_PATH", kDefaultLogFile), [&](std::shared_ptr<log::Sink> sink) {
    recentLog = std::make_shared<status::RecentLog>(std::move(sink), kRecentLogLines, status::SecretsOfUrl(amqpUrl));
    return recentLog;
  });
  logger->info("Starting...");

  // A signal during start-up is a request to stop, not a failed start: the
  // broker's and the backend's waits end with it, and the process stops in
  // order with status 0, whatever the broker does meanwhile.
  auto stopDuringStartUp = [&] {
    logger->info("Stopped");
    signals.release();
    return 0;
  };

  auto client = backend::amqprpc::NewClient(ctx, amqpUrl, logger);
  if (!client && ctx.done()) return stopDuringStartUp();
  if (!client) die(wrap("create AMQP client", client.error()).message());

  const std::string siteId = env("SITE_ID", "");
  if (siteId.empty()) die("environment variable SITE_ID must be set");

  auto configProvider = std::make_shared<backend::configprovider::Provider>(logger, *client);
  auto configStorage =
      std::make_shared<backend::configstorage::Storage>(logger, env("STORAGE_BASE_DIR", kDefaultStorageDir));
  auto idTagProvider = std::make_shared<backend::idtagprovider::Provider>(logger, *client);
  auto idTagStorage =
      std::make_shared<backend::idtagstorage::Storage>(logger, env("STORAGE_BASE_DIR", kDefaultStorageDir));
  Backoff publishBackoff(std::chrono::minutes(2), 15);
  publishBackoff.Reset();  // last try: the start
  auto publisher = std::make_shared<backend::publisher::Publisher>(logger, amqpUrl, publishBackoff);

  service::Environment environment = service::DefaultEnvironment();
  auto board = std::make_shared<status::Board>();
  environment.board = board;
  environment.recentLog = recentLog;
  auto svc = service::NewService(ctx, siteId, logger,
                                 {.configProvider = configProvider,
                                  .configStorage = configStorage,
                                  .publisher = publisher,
                                  .idTagProvider = idTagProvider,
                                  .idTagStorage = idTagStorage},
                                 environment);
  if (!svc && ctx.done()) return stopDuringStartUp();
  if (!svc) die(wrap("create service", svc.error()).message());

  auto consumer = backend::consumer::NewConsumer(amqpUrl, logger, *svc, siteId, environment.pool);

  WaitGroup group;
  group.add(1);
  std::thread metricsTask([&] { metrics::Serve(kMetricsPort, ctx, group, logger, {}, status::Pages(board)); });
  consumer->Run(ctx);
  // The service's timers run on this thread, which has nothing else to do.
  if (Error err = (*svc)->Run(ctx); !is(err, ErrCanceled)) die(wrap("run service", err).message());
  group.wait();
  metricsTask.join();
  consumer->Wait();
  // Cycles, publishing and refreshes still in flight see the ended context and
  // finish within moments; giving them a bounded while keeps "Stopped" the
  // last line of the log.
  for (int i = 0; i < 500 && environment.pool->busy() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  logger->info("Stopped");
  signals.release();
  return 0;
}

}  // namespace loadwarden::app
