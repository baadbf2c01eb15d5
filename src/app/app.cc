#include "app/app.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
#include "core/taskpool.h"
#include "log/setup.h"
#include "metrics/server.h"
#include "service/service.h"

namespace loadwarden::app {
namespace {

constexpr int kMetricsPort = 2112;
constexpr const char* kDefaultLogFile = "/var/log/sitegrid.log";
// The broker on this machine with its default account; only ever the default
// of AMQP_SERVER_URL.
constexpr const char* kDefaultAmqpUrl = "amqp://guest:guest@localhost:5672/tavro";
constexpr const char* kDefaultStorageDir = ".";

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

// Turns the first SIGINT or SIGTERM into the end of a context; later ones are
// absorbed until release(). The signals are blocked in every thread (threads
// inherit the mask) and taken by one thread with sigtimedwait.
class SignalContext {
 public:
  SignalContext() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    auto [ctx, cancel] = withCancel(Context::background());
    ctx_ = ctx;
    thread_ = std::thread([this, cancel] {
      const timespec tick{0, 200'000'000};
      while (!released_.load()) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) cancel();
      }
    });
  }
  ~SignalContext() { release(); }

  const Context& context() const { return ctx_; }

  void release() {
    released_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  sigset_t set_;
  Context ctx_;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

}  // namespace

int App::Run() {
  SignalContext signals;  // first, so every thread made later has the signals blocked
  const Context& ctx = signals.context();

  const auto logger = log::setupLogger(env("LOG_FILE_PATH", kDefaultLogFile));
  logger->info("Starting...");

  const std::string amqpUrl = env("AMQP_SERVER_URL", kDefaultAmqpUrl);
  auto client = backend::amqprpc::NewClient(amqpUrl, logger);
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
  auto svc = service::NewService(ctx, siteId, logger,
                                 {.configProvider = configProvider,
                                  .configStorage = configStorage,
                                  .publisher = publisher,
                                  .idTagProvider = idTagProvider,
                                  .idTagStorage = idTagStorage},
                                 environment);
  if (!svc) die(wrap("create service", svc.error()).message());

  auto consumer = backend::consumer::NewConsumer(amqpUrl, logger, *svc, siteId, environment.pool);

  WaitGroup group;
  group.add(1);
  std::thread metricsTask([&] { metrics::Serve(kMetricsPort, ctx, group, logger); });
  group.add(1);
  std::thread serviceTask([&] {
    Error err = (*svc)->Run(ctx);
    if (!is(err, ErrCanceled)) die(wrap("run service", err).message());
    group.done();
  });
  consumer->Run(ctx);
  group.wait();
  metricsTask.join();
  serviceTask.join();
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
