// Decoding a site configuration and encoding a state map, next to a plain
// parse of the same text (our reader alone, and nlohmann::json for scale).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/json/codec.h"
#include "core/records.h"

namespace loadwarden {
namespace {

// Times four conversions of made-up site data: two parsers reading the same JSON text, a typed
// decode of that text into a SiteConfiguration, and the encoding of a map of device states. The
// text comes from siteText(), which encodes the result of makeSite() and hands the same string to
// the three reading benchmarks, so their bytes per second compare directly. The state map comes
// from makeStates() and has a benchmark of its own.
constexpr int kDevices = 500;

SiteConfiguration makeSite() {
  SiteConfiguration c;
  c.DeviceConfigurations.emplace();
  c.DeviceConfigurations->emplace("grid", DeviceConfiguration{.DriverType = "BREAKER", .Name = "Grid connection",
                                                             .MaxCurrentPhase1 = 400, .MaxCurrentPhase2 = 400,
                                                             .MaxCurrentPhase3 = 400, .PhaseMapping = {1, 2, 3}});
  // One short of kDevices because the grid breaker is an entry too: 1 + 499 chargers make 500.
  for (int i = 0; i < kDevices - 1; ++i) {
    const std::string id = "charger-" + std::to_string(1000 + i);
    // The last host octet wraps at 250, so chargers 0 and 250 name the same host. The phase
    // mapping rotates with i % 3: i = 0 gives {1, 2, 3}, i = 1 gives {2, 3, 1}, i = 2 gives {3, 1,
    // 2}.
    c.DeviceConfigurations->emplace(
        id, DeviceConfiguration{
                .DriverType = "ALFEN",
                .DriverParams = {R"({"MaxCurrent":32,"Mode":"SOCKET","Modbus":{"Host":"192.168.1.)" +
                                 std::to_string(i % 250) + R"(","Port":502,"DeviceId":1}})"},
                .ParentDeviceId = "grid",
                .Name = "Charger " + std::to_string(i),
                .Description = "Parking level " + std::to_string(i / 50),
                .MaxCurrentPhase1 = 32, .MaxCurrentPhase2 = 32, .MaxCurrentPhase3 = 32,
                .MinCurrentPhase1 = 6, .MinCurrentPhase2 = 6, .MinCurrentPhase3 = 6,
                .PhaseMapping = {1 + i % 3, 1 + (i + 1) % 3, 1 + (i + 2) % 3},
                .EvseControllerId = "evse-" + std::to_string(i)});
  }
  c.RootDeviceID = "grid";
  c.AvailableGridCurrent = 1200;
  c.Strategy = "EQUAL_DISTRIBUTION";
  c.StrategyParameters = {R"({"MinChargingTime":300})"};
  c.PollingInterval = std::chrono::seconds(5);
  return c;
}

std::map<std::string, DeviceState> makeStates() {
  std::map<std::string, DeviceState> states;
  // A fixed time rather than the clock, so every run encodes the same values.
  const Timestamp ts = Timestamp::fromUnix(1'734'177'600, 123'456'789, 3600);
  for (int i = 0; i < kDevices; ++i) {
    DeviceState s;
    // ac points into s, so it has to be filled before s is moved into the map.
    auto& ac = s.PowerReading.emplace().AC.emplace();
    ac.Voltage = {230.1, 229.8, 231.2, 400.5, 399.9, 401.0};
    ac.Current = {15.5 + i % 7, 15.25, 16.125};
    ac.Power = {3565.3, 3504.45, 3728.1, 10797.85};
    s.PowerReading->Timestamp = ts;
    s.EnergyReading = EnergyReading{.ImportTotal = 123456789 + i, .Timestamp = ts};
    s.RequestedCurrent = 16;
    s.Additional = AdditionalValues{{"status", "C2"}};
    states.emplace("charger-" + std::to_string(1000 + i), std::move(s));
  }
  return states;
}

const std::string& siteText() {
  // Encoded on the first call only; later calls return the same string.
  static const std::string text = *json::encode(makeSite());
  return text;
}

void BM_ReaderParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::Document::parse(siteText()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * siteText().size()));
}
BENCHMARK(BM_ReaderParse);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(siteText()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * siteText().size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_DecodeSiteConfiguration(benchmark::State& state) {
  for (auto _ : state) {
    auto c = json::decode<SiteConfiguration>(siteText());
    if (!c) state.SkipWithError(c.error().message().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * siteText().size()));
}
BENCHMARK(BM_DecodeSiteConfiguration);

void BM_EncodeStateMap(benchmark::State& state) {
  // Built before the loop, so the timing covers encoding alone.
  const auto states = makeStates();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::encode(states);
    // Each pass encodes the same unchanged map, so the last size can stand for all of them in the
    // throughput.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeStateMap);

}  // namespace
}  // namespace loadwarden
