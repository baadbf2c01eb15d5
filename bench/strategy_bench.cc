// Execute of the two distributing strategies on a large site: a grid
// connection with a main meter and a PV inverter, 100 sub-distributions (half
// of them with maxima that bind) and n chargers spread evenly below them.
// The grid current gives the chargers about 20 A each of the 48 they ask for,
// so every call runs the minimums, several passes of the rest and the maxima.

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "core/allocator.h"
#include "core/graph.h"
#include "driver/driver.h"
#include "strategy/dynamicchargemode/dynamicchargemode.h"
#include "strategy/demands.h"
#include "strategy/equaldistribution/equaldistribution.h"

namespace loadwarden::strategy {
namespace {

class ChargerDriver final : public driver::Driver {
 public:
  Result<void> ApplyTargetState(const Context&, const TargetDeviceState&) override { return {}; }
  bool DistributeCurrent() const override { return true; }
  Result<DeviceMetadata> GetDeviceMetadata(const Context&) override { return DeviceMetadata{}; }
  Result<DeviceState> GetDeviceState(const Context&) override { return DeviceState{}; }
  Result<void> Init(const Context&, const RawJson&) override { return {}; }
  bool IsControllable() const override { return true; }
};

PowerReading ac(double current, double power) {
  ThreePhasePowerReading reading;
  reading.Current = {current, current, current};
  reading.Power = {power, power, power, 3 * power};
  return PowerReading{.AC = reading};
}

constexpr int kSubDistributions = 100;

struct Site {
  std::shared_ptr<DeviceGraph> graph;
  std::map<std::string, IdTag> tags;
  double grid = 0;
};

Site makeSite(int chargers) {
  const int perSub = chargers / kSubDistributions;
  DeviceConfigurationMap configs;
  auto node = [](std::optional<std::string> parent) {
    DeviceConfiguration c;
    c.ParentDeviceId = std::move(parent);
    c.PhaseMapping = {1, 2, 3};
    return c;
  };
  configs.emplace("grid", node(std::nullopt));
  DeviceConfiguration meter = node("grid");
  meter.IsMainMeter = true;
  configs.emplace("meter", meter);
  DeviceConfiguration pv = node("grid");
  pv.GreenEnergy = true;
  configs.emplace("pv", pv);

  const PhaseMapping mappings[] = {{1, 2, 3}, {2, 3, 1}, {3, 1, 2}};
  Site site;
  for (int s = 0; s < kSubDistributions; ++s) {
    const std::string sub = fmt::format("sub-{:03d}", s);
    DeviceConfiguration c = node("grid");
    if (s % 2 == 0) c.MaxCurrentPhase1 = c.MaxCurrentPhase2 = c.MaxCurrentPhase3 = 7.0 * perSub;
    configs.emplace(sub, c);
    for (int i = 0; i < perSub; ++i) {
      const std::string id = fmt::format("{}-charger-{:04d}", sub, i);
      DeviceConfiguration charger = node(sub);
      charger.PhaseMapping = mappings[i % 3];
      charger.MinCurrentPhase1 = charger.MinCurrentPhase2 = charger.MinCurrentPhase3 = 6;
      charger.MaxCurrentPhase1 = charger.MaxCurrentPhase2 = charger.MaxCurrentPhase3 = i % 4 == 0 ? 32 : 16;
      charger.EvseControllerId = "evse-" + id;
      configs.emplace(id, charger);
      const char* mode = i % 3 == 0 ? "now" : i % 3 == 1 ? "min_local" : "local";
      site.tags.emplace("evse-" + id,
                        IdTag{.ID = "tag-" + id,
                              .Properties = std::vector<std::optional<IdTagProperty>>{
                                  IdTagProperty{.ID = "charge_mode", .Content = mode}}});
    }
  }

  site.graph = MakeDeviceGraph(configs, "grid");
  site.graph->GetDevice("meter")->SetPoll(DevicePoll{.State = {.PowerReading = ac(40, 9200)}});
  site.graph->GetDevice("pv")->SetPoll(DevicePoll{.State = {.PowerReading = ac(2.0 * chargers / 3, -460.0 * chargers)}});
  const auto driver = std::make_shared<ChargerDriver>();
  int i = 0;
  for (const auto& [id, device] : site.graph->Devices()) {
    if (!id.contains("-charger-")) continue;
    const double drawing = (i++ % 17) * 0.5;
    device->SetPoll(DevicePoll{.State = {.PowerReading = ac(drawing, 230 * drawing), .RequestedCurrent = 48},
                               .Driver = driver});
  }
  site.grid = 20.0 * chargers;
  return site;
}

// One cycle's use of the strategy: its targets made and dropped. Kept out of
// line so that a profiler can count exactly one call
// (valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*oneCycle*'
// ... --benchmark_min_time=0).
[[gnu::noinline]] Result<size_t> oneCycle(const Strategy& strategy, const Site& site, const RawJson& parameters) {
  auto result = strategy.Execute(*site.graph, site.grid, parameters, site.tags);
  if (!result) return fail(result.error());
  return result->size();
}

template <class S>
void run(benchmark::State& state, const std::string& text) {
  const Site site = makeSite(static_cast<int>(state.range(0)));
  const RawJson parameters{text};
  // One object serves every cycle of the process, as the registry holds it.
  // The first cycle also registers the gauge series; the daemon pays that
  // once, so it is left out.
  static const S strategy;
  (void)strategy.Execute(*site.graph, site.grid, parameters, site.tags);
  Result<size_t> targets = 0;
  for (auto _ : state) {
    targets = oneCycle(strategy, site, parameters);
    if (!targets) {
      state.SkipWithError(targets.error().message().c_str());
      return;
    }
  }
  state.counters["targets"] = static_cast<double>(targets.value_or(0));
}

void BM_EqualDistribution(benchmark::State& state) { run<equaldistribution::Strategy>(state, "{}"); }
void BM_DynamicChargeMode(benchmark::State& state) {
  run<dynamicchargemode::Strategy>(state, R"({"defaultChargeMode": "now"})");
}

// Sites of 1,000, 10,000 and 100,000 chargers. On a shared or virtual
// machine other work stretches single runs; with --benchmark_repetitions the
// fastest run ("_min") is the one nothing interrupted.
void sites(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::ranges::min_element(v); });
}

BENCHMARK(BM_EqualDistribution)->Apply(sites);
BENCHMARK(BM_DynamicChargeMode)->Apply(sites);

// The part of every call that both strategies share: the site balance and
// the demands summed up the tree.
void BM_SiteBalanceAndDemands(benchmark::State& state) {
  const Site site = makeSite(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto data = GetGraphData(*site.graph);
    auto demands = CalculateLevelDemands(*data, {});
    benchmark::DoNotOptimize(demands);
  }
}
BENCHMARK(BM_SiteBalanceAndDemands)->Apply(sites);

}  // namespace
}  // namespace loadwarden::strategy

// The allocator as the daemon sets it up.
int main(int argc, char** argv) {
  loadwarden::KeepCycleMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
