// Three chargers of different families behind one breaker, run by the real
// loadwarden binary with backendsim as its backend: each charger is a real
// Modbus TCP server on 127.0.0.1, so what the daemon reads and writes is seen
// only on the wire and on the broker.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/publisher/publisher.h"
#include "core/json/codec.h"
#include "core/records.h"
#include "e2e/process.h"
#include "e2e/siterun.h"
#include "support/broker.h"
#include "support/files.h"
#include "support/modbusserver.h"
#include "support/registerimages.h"
#include "support/print.h"

namespace loadwarden::testing {
namespace {

namespace fs = std::filesystem;


// The breaker the three chargers hang under, and what each charger is
// configured to take at least and at most on every phase. Alone, each
// charger could take 16 A; together they must share 20 A.
constexpr double kBreakerMax = 20;
constexpr double kChargerMin = 6;
constexpr double kChargerMax = 16;

// A float32 limit register holds the float nearest to the target, which can
// lie a few millionths of an ampere above it.
constexpr double kFloatSlack = 1e-5;

// The Alfen answers its identity at unit 200 and everything else at the
// configured unit; one other than 1 shows the driver really uses it.
constexpr uint8_t kAlfenUnit = 5;
constexpr uint8_t kAlfenIdentityUnit = 200;
// The Bender and the Compleo always talk to unit 1.
constexpr uint8_t kFixedUnit = 1;

// Where the chargers take their limits.
constexpr uint16_t kAlfenLimit = 1210;  // float32, per phase
constexpr uint16_t kAlfenPhases = 1215;  // 1 or 3
constexpr uint16_t kBenderTargets = 613;  // 613-615, whole amperes
constexpr uint16_t kCompleoLimits = 1012;  // 1012-1017, 3 × float32

// An Alfen socket with a vehicle charging ("C2").
void alfenCharging(ModbusServer& s) {
  s.setHolding(kAlfenIdentityUnit, 123, textRegisters("6.3.0-4110", 17));
  s.setHolding(kAlfenIdentityUnit, 140, textRegisters("NG910-60023", 17));
  s.setHolding(kAlfenIdentityUnit, 157, textRegisters("ACE0123456", 11));
  // L-N × 3, then L1-L2, L2-L3, L1-L3, an unused value, currents × 3.
  s.setHolding(kAlfenUnit, 306, float32Registers({230.5f, 231, 229.5f, 399.5f, 400, 400.5f, 0, 6.5f, 6.5f, 6.25f}));
  s.setHolding(kAlfenUnit, 338, float32Registers({1498, 1501.5f, 1434, 4433.5f}));
  s.setHolding(kAlfenUnit, 378, float64Registers({1000.5, 2000.25, 3000.75, 6001.5}));
  s.setHolding(kAlfenUnit, 1201, textRegisters("C2", 5));
  s.setHolding(kAlfenUnit, kAlfenLimit, {0, 0});
  s.setHolding(kAlfenUnit, kAlfenPhases, {3});
}

// A Bender controller whose vehicle charges (OCPP status 6) and may take
// 16 A, under an operator limit of 32 A: it asks for 3 × 16.
void benderCharging(ModbusServer& s) {
  s.setHolding(kFixedUnit, 100, textRegisters("5.2", 2));
  s.setHolding(kFixedUnit, 104, {6});
  s.setHolding(kFixedUnit, 120, textRegisters("1.3", 2));
  s.setHolding(kFixedUnit, 134, {32});
  s.setHolding(kFixedUnit, 142, textRegisters("CC613", 10));
  std::vector<uint16_t> meter(6, 0);  // 200-205: not used
  for (uint16_t r : uint32Registers({1495, 1380, 1150, 6500, 6000, 5000, 0, 4025})) meter.push_back(r);
  s.setHolding(kFixedUnit, 200, meter);  // powers L1-L3 (W), currents L1-L3 (mA), unused, total power (W)
  s.setHolding(kFixedUnit, 610, {16, 16, 16});  // the controller's own phase limits
  s.setHolding(kFixedUnit, kBenderTargets, {0, 0, 0});
  s.setHolding(kFixedUnit, 715, {16});
  s.setHolding(kFixedUnit, 720, textRegisters("", 10));
}

// A Compleo eBOX with a vehicle charging ("C2").
void compleoCharging(ModbusServer& s) {
  s.setInput(kFixedUnit, 25, textRegisters("EB0123456", 25));
  s.setInput(kFixedUnit, 200, textRegisters("2.1.4", 25));
  s.setInput(kFixedUnit, 275, textRegisters("C2", 2));
  s.setInput(kFixedUnit, 1006, float32Registers({6.5f, 6.25f, 6.25f}));
  s.setHolding(kFixedUnit, kCompleoLimits, std::vector<uint16_t>(6, 0));
}

// What the daemon should publish for each charger: the AC reading and the
// demand (before any adjustment, which only starts after a grace time).
DeviceState reading(std::optional<ThreePhasePowerReading> ac, double requested) {
  return DeviceState{.PowerReading = PowerReading{.AC = std::move(ac)}, .RequestedCurrent = requested};
}

DeviceState alfenReading() {
  return reading(ThreePhasePowerReading{
                     .Voltage = {.L1N = 230.5, .L2N = 231, .L3N = 229.5, .L1L2 = 399.5, .L1L3 = 400.5, .L2L3 = 400},
                     .Current = {6.5, 6.5, 6.25},
                     .Power = {1498, 1501.5, 1434, 4433.5}},
                 3 * 16);
}

DeviceState benderReading() {
  return reading(ThreePhasePowerReading{.Current = {6.5, 6, 5}, .Power = {1495, 1380, 1150, 4025}}, 3 * 16);
}

DeviceState compleoReading() {
  // No voltages: the power is estimated from the currents at 230 V.
  return reading(ThreePhasePowerReading{.Current = {6.5, 6.25, 6.25}, .Power = {.Total = 19 * 230}}, 96);
}

// Only what the published state says about the reading and the demand.
DeviceState readingOf(const DeviceState& s) {
  std::optional<ThreePhasePowerReading> ac;
  if (s.PowerReading) ac = s.PowerReading->AC;
  return DeviceState{.PowerReading = PowerReading{.AC = ac}, .RequestedCurrent = s.RequestedCurrent};
}

DeviceConfiguration device(const std::string& driver, const std::string& params, const std::string& parent,
                           const std::string& name, std::optional<double> max, std::optional<double> min) {
  return DeviceConfiguration{.DriverType = driver,
                             .DriverParams = RawJson{params},
                             .ParentDeviceId = parent.empty() ? std::nullopt : std::optional(parent),
                             .Name = name,
                             .MaxCurrentPhase1 = max,
                             .MaxCurrentPhase2 = max,
                             .MaxCurrentPhase3 = max,
                             .MinCurrentPhase1 = min,
                             .MinCurrentPhase2 = min,
                             .MinCurrentPhase3 = min,
                             .PhaseMapping = {1, 2, 3}};
}

// A grid connection with plenty of current, a 3 × 20 A breaker under it and
// the three chargers under the breaker: only the breaker limits them.
SiteConfiguration siteConfig(const std::string& site, const ModbusServer& alfen, const ModbusServer& bender,
                             const ModbusServer& compleo) {
  DeviceConfigurationMap devices;
  devices["grid"] = device("BREAKER", "{}", "", "Grid connection at " + site, 63, std::nullopt);
  devices["breaker"] = device("BREAKER", "{}", "grid", "Charger breaker at " + site, kBreakerMax, std::nullopt);
  devices["alfen"] =
      device("ALFEN", R"({"MaxCurrent":16,"Mode":"SOCKET","Modbus":)" + alfen.paramsJson(kAlfenUnit) + "}",
             "breaker", "Alfen at " + site, kChargerMax, kChargerMin);
  devices["bender"] = device("BENDER", R"({"Modbus":)" + bender.paramsJson() + "}", "breaker", "Bender at " + site,
                             kChargerMax, kChargerMin);
  devices["compleo"] = device("COMPLEO", R"({"Modbus":)" + compleo.paramsJson() + "}", "breaker",
                              "Compleo at " + site, kChargerMax, kChargerMin);
  SiteConfiguration config{.DeviceConfigurations = devices,
                           .RootDeviceID = "grid",
                           .AvailableGridCurrent = 189,
                           .Strategy = "EQUAL_DISTRIBUTION",
                           .StrategyParameters = RawJson{R"({"GreenEnergyOnly":false})"},
                           .HeartbeatInterval = std::chrono::seconds(1),
                           .PollingInterval = std::chrono::seconds(1),
                           .UpdateInterval = std::chrono::seconds(1)};
  return config;
}

// The current a charger may draw on each phase.
using PhaseLimits = std::array<double, 3>;
using Registers = std::map<uint16_t, uint16_t>;

uint16_t reg(const Registers& regs, uint16_t address) {
  const auto it = regs.find(address);
  return it == regs.end() ? 0 : it->second;
}

float float32At(const Registers& regs, uint16_t address) {
  return std::bit_cast<float>(uint32_t{reg(regs, address)} << 16 | reg(regs, static_cast<uint16_t>(address + 1)));
}

// An Alfen socket takes one limit and the number of phases: on one phase the
// whole limit goes to L1.
PhaseLimits alfenLimits(const Registers& regs) {
  const double limit = float32At(regs, kAlfenLimit);
  return reg(regs, kAlfenPhases) == 1 ? PhaseLimits{limit, 0, 0} : PhaseLimits{limit, limit, limit};
}

PhaseLimits benderLimits(const Registers& regs) {
  return {double(reg(regs, kBenderTargets)), double(reg(regs, kBenderTargets + 1)),
          double(reg(regs, kBenderTargets + 2))};
}

PhaseLimits compleoLimits(const Registers& regs) {
  return {float32At(regs, kCompleoLimits), float32At(regs, kCompleoLimits + 2), float32At(regs, kCompleoLimits + 4)};
}

// What the charger allowed after each write it received, starting from the
// limits of zero the test preloaded. Replaying every write, not only whole
// cycles, also covers the moments between the registers of one limit.
std::vector<PhaseLimits> limitsAfterEachWrite(const ModbusServer& server,
                                              const std::function<PhaseLimits(const Registers&)>& decode) {
  Registers regs;
  std::vector<PhaseLimits> seen;
  for (const ModbusWrite& w : server.writes()) {
    for (size_t i = 0; i < w.values.size(); ++i) regs[static_cast<uint16_t>(w.address + i)] = w.values[i];
    seen.push_back(decode(regs));
  }
  return seen;
}

size_t writesAt(const ModbusServer& server, uint16_t address) {
  return static_cast<size_t>(
      std::ranges::count_if(server.writes(), [&](const ModbusWrite& w) { return w.address == address; }));
}

std::string listing(const std::string& name, const std::vector<PhaseLimits>& history) {
  std::ostringstream out;
  out << name << ":";
  for (const auto& l : history) out << " [" << l[0] << " " << l[1] << " " << l[2] << "]";
  return out.str() + "\n";
}

TEST(Chargers, ShareTheirBreakerAndReportTheirReadings) {
  ModbusServer alfen;
  ModbusServer bender;
  ModbusServer compleo;
  alfenCharging(alfen);
  benderCharging(bender);
  compleoCharging(compleo);

  SiteRun run;  // after the servers: the daemon stops before its chargers go away
  run.serve(siteConfig(run.site, alfen, bender, compleo));
  ASSERT_NO_FATAL_FAILURE(run.start());

  {
    SCOPED_TRACE("the chargers' readings and demands reach the backend");
    // The last state published with a reading, per device.
    std::map<std::string, DeviceState> latest;
    const bool allReported = waitFor([&] {
      for (const auto& body : published(run.simOut, backend::publisher::kDeviceStateKey)) {
        auto states = json::decode<std::map<std::string, DeviceState>>(body);
        if (!states) continue;
        for (const auto& [id, state] : *states) {
          if (state.PowerReading && state.PowerReading->AC) latest[id] = state;
        }
      }
      return latest.contains("alfen") && latest.contains("bender") && latest.contains("compleo");
    });
    ASSERT_TRUE(allReported) << readFile(run.simOut) << run.diagnostics();
    EXPECT_EQ(readingOf(latest["alfen"]), alfenReading());
    EXPECT_EQ(readingOf(latest["bender"]), benderReading());
    EXPECT_EQ(readingOf(latest["compleo"]), compleoReading());
  }
  {
    SCOPED_TRACE("the limits written to the chargers never exceed their breaker");
    // A few cycles: every charger has taken its limit at least three times.
    const bool severalCycles = waitFor([&] {
      return writesAt(alfen, kAlfenPhases) >= 3 && writesAt(bender, kBenderTargets + 2) >= 3 &&
             writesAt(compleo, kCompleoLimits) >= 3;
    });
    ASSERT_TRUE(severalCycles) << "writes: Alfen " << alfen.writes().size() << ", Bender " << bender.writes().size()
                               << ", Compleo " << compleo.writes().size() << run.diagnostics();

    const auto alfenSeen = limitsAfterEachWrite(alfen, alfenLimits);
    const auto benderSeen = limitsAfterEachWrite(bender, benderLimits);
    const auto compleoSeen = limitsAfterEachWrite(compleo, compleoLimits);
    const std::string history =
        listing("Alfen", alfenSeen) + listing("Bender", benderSeen) + listing("Compleo", compleoSeen);
    auto highest = [](const std::vector<PhaseLimits>& seen, int x) {
      double h = 0;
      for (const auto& l : seen) h = std::max(h, l[x]);
      return h;
    };
    for (int x = 0; x < 3; ++x) {
      SCOPED_TRACE("phase " + std::to_string(x + 1));
      // The highest limit each charger ever had, all at once: no combination
      // of writes from any cycles can draw more.
      EXPECT_LE(highest(alfenSeen, x) + highest(benderSeen, x) + highest(compleoSeen, x), kBreakerMax + kFloatSlack)
          << history;
      // And the breaker is shared out, not withheld: each charger ends with
      // at least its minimum.
      EXPECT_GE(alfenSeen.back()[x] + benderSeen.back()[x] + compleoSeen.back()[x], 3 * kChargerMin) << history;
    }
  }
}

}  // namespace
}  // namespace loadwarden::testing
