// One poll-and-control cycle of a site of demo devices under the "DEMO"
// strategy: poll, strategy, validation, apply and gauges.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "driver/factory.h"
#include "log/memorysink.h"
#include "service/service.h"
#include "status/build.h"
#include "status/json.h"

namespace loadwarden::service {
namespace {

struct FixedConfig final : ConfigProvider {
  SiteConfiguration config;
  Result<SiteConfiguration> GetConfig(const Context&, const std::string&) override { return config; }
};
// Implements both storage interfaces, so one object can be passed to NewService twice, once for
// the configuration and once for the tags.
struct NoStorage final : ConfigStorage, IdTagStorage {
  Result<SiteConfiguration> LoadConfig() override { return SiteConfiguration{}; }
  Result<void> StoreConfig(const SiteConfiguration&) override { return {}; }
  Result<IdTags> LoadIdTags() override { return IdTags{}; }
  Result<void> StoreIdTags(const IdTags&) override { return {}; }
};
struct NoTags final : IdTagProvider {
  Result<IdTags> GetIdTags(const Context&, const std::string&) override { return IdTags{}; }
};
// Reports success without sending, so no broker time enters the measured cycle.
struct NoPublisher final : Publisher {
  Result<void> PublishDeviceState(const Context&, const DeviceStates&) override { return {}; }
  Result<void> PublishDeviceMetadata(const Context&, const DeviceMetadatas&) override { return {}; }
  Result<void> PublishHeartbeat(const Context&, const Heartbeat&) override { return {}; }
};

// Returns a flat site: one root breaker with every demo device directly below it, which makes
// devices + 1 entries.
std::shared_ptr<FixedConfig> demoSite(int devices) {
  auto provider = std::make_shared<FixedConfig>();
  SiteConfiguration& c = provider->config;
  c.DeviceConfigurations.emplace();
  // The limit is far above what the devices can add up to (1000 * 16 = 16,000 per phase), so the
  // root never becomes the bottleneck.
  c.DeviceConfigurations->emplace("root", DeviceConfiguration{.DriverType = "BREAKER", .MaxCurrentPhase1 = 1e6,
                                                             .MaxCurrentPhase2 = 1e6, .MaxCurrentPhase3 = 1e6});
  for (int i = 0; i < devices; ++i) {
    c.DeviceConfigurations->emplace("demo-" + std::to_string(i),
                                    DeviceConfiguration{.DriverType = "DEMO", .ParentDeviceId = "root",
                                                        .Name = "Demo " + std::to_string(i),
                                                        .MaxCurrentPhase1 = 16, .MaxCurrentPhase2 = 16,
                                                        .MaxCurrentPhase3 = 16});
  }
  c.RootDeviceID = "root";
  c.Strategy = "DEMO";
  c.CollectMetrics = true;
  return provider;
}

void BM_DemoCycle(benchmark::State& state) {
  const auto devices = static_cast<int>(state.range(0));
  const auto level = state.range(1) != 0 ? log::Level::Debug : log::Level::Info;
  auto provider = demoSite(devices);
  auto storage = std::make_shared<NoStorage>();
  auto logger = std::make_shared<log::Logger>(std::make_shared<log::MemorySink>(), level);
  Environment env = DefaultEnvironment();
  // Copied out before env is moved into NewService, because the peak thread count is read from it
  // after the loop.
  auto pool = env.pool;
  auto service = NewService(Context(), "bench", logger,
                            {provider, storage, std::make_shared<NoPublisher>(), std::make_shared<NoTags>(), storage},
                            std::move(env));
  // Without a service there is nothing to dereference below, so the benchmark is marked as failed
  // and left before its loop.
  if (!service) {
    state.SkipWithError(service.error().message().c_str());
    return;
  }
  // CPU time of the whole process (every thread), which a busy machine
  // distorts far less than wall time.
  auto cpuSeconds = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // User and system time together; the microsecond parts are added up first and then turned into
    // seconds.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  // Read after the service is built, so set-up costs stay out of the CPU figure.
  const double cpuBefore = cpuSeconds();
  for (auto _ : state) (*service)->pollAndControlDevices(Context());
  // The root breaker counts as a device: 2 s of CPU over 10 cycles with 1000 demo devices gives
  // 2e6 / 10 / 1001, about 200 us.
  state.counters["cpu_us_per_device"] =
      (cpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(state.iterations()) / (devices + 1);
  state.counters["devices"] = devices;
  // The flags multiply the count by the iterations, divide by the elapsed time and invert the
  // result, which leaves seconds per device. A 100 ms cycle over 1001 devices yields about 0.0001,
  // which the console prints with an SI prefix as roughly 100u.
  state.counters["us_per_device"] = benchmark::Counter(
      static_cast<double>(devices + 1), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["peak_threads"] = static_cast<double>(pool->peakThreads());
}
// Arguments: devices, debug logging (1) or info (0).
BENCHMARK(BM_DemoCycle)->Args({1000, 0})->Args({1000, 1})->Args({100, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// What every cycle adds for the status page and the operator gauges: the
// status record of a polled site, and its JSON, which the first request
// after a cycle has written.
void BM_StatusOfSite(benchmark::State& state) {
  const auto devices = static_cast<int>(state.range(0));
  auto provider = demoSite(devices);
  auto storage = std::make_shared<NoStorage>();
  auto logger = std::make_shared<log::Logger>(std::make_shared<log::MemorySink>(), log::Level::Info);
  auto service = NewService(Context(), "bench", logger,
                            {provider, storage, std::make_shared<NoPublisher>(), std::make_shared<NoTags>(), storage},
                            DefaultEnvironment());
  if (!service) {
    state.SkipWithError(service.error().message().c_str());
    return;
  }
  (*service)->pollAndControlDevices(Context());
  // facts holds only plain pointers to this snapshot's configuration and graph, so snap has to
  // stay in scope until the loop is done.
  const SnapshotPtr snap = (*service)->snapshot();
  status::CycleFacts facts{.SiteId = "bench", .Config = &snap->config, .Graph = snap->graph.get()};
  const bool json = state.range(1) != 0;
  // Stays 0 in the run without JSON, so json_bytes reads 0 there.
  size_t bytes = 0;
  for (auto _ : state) {
    // Built anew on every pass in both variants, so the cost of the JSON alone is the difference
    // between the two runs.
    const status::Site site = status::Build(facts);
    if (json) bytes = status::ToJson(site).size();
    benchmark::DoNotOptimize(site);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
// Arguments: devices, with the JSON (1) or the record alone (0).
BENCHMARK(BM_StatusOfSite)->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace loadwarden::service
