#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "fakes.h"
#include "metrics/series.h"
#include "support/modbusserver.h"
#include "support/print.h"

namespace loadwarden::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Return;
using metrics::testing::seriesValue;
using testing::ServiceFixture;

constexpr const char* kSilent = "Main meter silent: limiting controllable devices to 0 A";
constexpr const char* kEnded = "Main meter safe state ended: distributing current again";
constexpr const char* kNoCurrents = "Main meter cannot measure the site: its driver reports no phase currents";

// A grid connection of 3 x 32 A with a main meter and two chargers under it;
// the chargers may take 16 A per phase each.
SiteConfiguration meteredSite(std::string strategy) {
  const PhaseMapping wired{1, 2, 3};
  SiteConfiguration c;
  c.DeviceConfigurations = DeviceConfigurationMap{
      {"grid", DeviceConfiguration{.DriverType = "BREAKER", .Name = "Grid"}},
      {"meter", DeviceConfiguration{.DriverType = "TEST", .ParentDeviceId = "grid", .Name = "Main meter",
                                    .IsMainMeter = true, .PhaseMapping = wired}},
  };
  for (const char* id : {"c1", "c2"}) {
    c.DeviceConfigurations->emplace(
        id, DeviceConfiguration{.DriverType = "TEST", .ParentDeviceId = "grid", .Name = std::string("Charger ") + id,
                                .MaxCurrentPhase1 = 16, .MaxCurrentPhase2 = 16, .MaxCurrentPhase3 = 16,
                                .MinCurrentPhase1 = 6, .MinCurrentPhase2 = 6, .MinCurrentPhase3 = 6,
                                .PhaseMapping = wired});
  }
  c.RootDeviceID = "grid";
  c.AvailableGridCurrent = 96;
  c.Strategy = std::move(strategy);
  c.StrategyParameters = RawJson{"{}"};
  c.PollingInterval = 1s;
  return c;
}

PowerReading ac(double amperes) {
  ThreePhasePowerReading r;
  r.Current = {amperes, amperes, amperes};
  r.Power = {230 * amperes, 230 * amperes, 230 * amperes, std::nullopt};
  return PowerReading{.AC = r, .Timestamp = Now()};
}

// The meter answers with a reading while `reads` is set and fails otherwise;
// each charger draws 6 A per phase and asks for 48 A.
void wire(ServiceFixture& f, const std::atomic<bool>& reads) {
  auto meter = f.drivers.behaviour("meter");
  meter->controllable = false;
  meter->distribute = false;
  meter->state = [&reads](const Context&) -> Result<DeviceState> {
    if (!reads) return fail("read registers: connection refused");
    return DeviceState{.PowerReading = ac(20)};
  };
  for (const char* id : {"c1", "c2"}) {
    f.drivers.behaviour(id)->state = [](const Context&) {
      return Result<DeviceState>(DeviceState{.PowerReading = ac(6), .RequestedCurrent = 48});
    };
  }
}

std::vector<std::string> linesOf(const log::MemorySink& sink, const std::string& msg) {
  std::vector<std::string> found;
  for (const std::string& line : sink.lines()) {
    if (line.find(R"("msg":")" + msg + "\"") != std::string::npos) found.push_back(line);
  }
  return found;
}

size_t count(const log::MemorySink& sink, const std::string& msg) { return linesOf(sink, msg).size(); }

TargetDeviceState lastApplied(ServiceFixture& f, const std::string& id) {
  auto d = f.drivers.instance(id);
  std::lock_guard lock(d->mu);
  return d->applied.empty() ? TargetDeviceState{} : d->applied.back();
}

// Cycles 31 s apart, so that the failing meter's back-off (at most 30 s)
// never skips a poll: the reading at 0 s is held at 31 s; from 62 s on the
// chargers are held at 0 A until the meter reads again at 124 s.
TEST(MainMeterSafeState, LoggedOnceAtItsStartAndOnceAtItsEndWithTheGauge) {
  ManualClock clock;
  ScopedClock scoped(clock);
  std::atomic<bool> reads = true;
  ServiceFixture f(meteredSite("EQUAL_DISTRIBUTION"));
  wire(f, reads);
  const struct {
    bool meterReads;
    bool silent;
    TargetDeviceState want;  // of each charger
  } cycles[] = {
      {true, false, {12, 12, 12}},  // 72 A shared: the building takes 24 A
      {false, false, {12, 12, 12}},
      {false, true, {0, 0, 0}},
      {false, true, {0, 0, 0}},
      {true, false, {12, 12, 12}},
      {true, false, {12, 12, 12}},
  };
  size_t starts = 0;
  size_t ends = 0;
  bool was = false;
  for (size_t i = 0; i < std::size(cycles); ++i) {
    SCOPED_TRACE(::testing::Message() << "cycle " << i);
    const auto& c = cycles[i];
    if (i > 0) clock.advance(31s);
    reads = c.meterReads;
    f.service->pollAndControlDevices(Context());

    starts += c.silent && !was;
    ends += !c.silent && was;
    was = c.silent;
    EXPECT_EQ(count(*f.sink, kSilent), starts) << f.sink->text();
    EXPECT_EQ(count(*f.sink, kEnded), ends) << f.sink->text();
    EXPECT_EQ(seriesValue("site_main_meter_silent", {}), c.silent ? 1 : 0);
    for (const char* id : {"c1", "c2"}) {
      const TargetDeviceState got = lastApplied(f, id);
      EXPECT_TRUE(got.Equals(c.want)) << id << " got " << got.ToString();
      if (c.silent) {
        EXPECT_EQ(got.CurrentTotal, 0) << id;
      }
    }
  }
  EXPECT_THAT(*f.sink->findMessage(kSilent), HasSubstr(R"("level":"warn")"));
  EXPECT_THAT(*f.sink->findMessage(kSilent), HasSubstr(R"("deviceId":"meter")"));
  EXPECT_THAT(*f.sink->findMessage(kEnded), HasSubstr(R"("deviceId":"meter")"));
}

// The demo strategy does not balance the site: a silent main meter holds
// nothing back there, and nothing is logged about it.
TEST(MainMeterSafeState, NotEnteredUnderTheDemoStrategy) {
  ManualClock clock;
  ScopedClock scoped(clock);
  std::atomic<bool> reads = false;
  ServiceFixture f(meteredSite("DEMO"));
  wire(f, reads);
  for (int i = 0; i < 3; ++i) {
    f.service->pollAndControlDevices(Context());
    clock.advance(31s);
  }
  EXPECT_EQ(count(*f.sink, kSilent), 0u) << f.sink->text();
  EXPECT_EQ(seriesValue("site_main_meter_silent", {}), 0);
  EXPECT_TRUE(lastApplied(f, "c1").Equals({16, 16, 16}));
}

// A Plexlog gateway, on a real Modbus TCP server, as the main meter: it
// reads the site's total power only, which no balance per phase can use.
// The site stays in its safe state as for any meter without a valid reading,
// and the operator is told why: once for each configuration taken into use
// that still has such a main meter, not once per cycle.
TEST(MainMeterWithoutPhaseCurrents, IsNamedWithItsReasonOncePerConfiguration) {
  ManualClock clock;
  ScopedClock scoped(clock);
  loadwarden::testing::ModbusServer gateway;
  gateway.setInput(1, 19, {0, 5000});  // 5 kW drawn, as one total
  SiteConfiguration config = meteredSite("EQUAL_DISTRIBUTION");
  DeviceConfiguration& meter = config.DeviceConfigurations->at("meter");
  meter.DriverType = "PLEXLOG";
  meter.DriverParams = RawJson{R"({"Modbus":)" + gateway.paramsJson(1) + "}"};
  ServiceFixture f(config);
  std::atomic<bool> reads = true;
  wire(f, reads);  // the chargers; the meter's behaviour serves once it is a TEST device
  const auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) {
      f.service->pollAndControlDevices(Context());
      clock.advance(31s);
    }
  };

  cycles(3);
  ASSERT_EQ(count(*f.sink, kNoCurrents), 1u) << f.sink->text();
  const std::string line = *f.sink->findMessage(kNoCurrents);
  EXPECT_THAT(line, HasSubstr(R"("level":"error")"));
  EXPECT_THAT(line, HasSubstr(R"("error":"a Plexlog gateway reports its total power only")"));
  EXPECT_THAT(line, HasSubstr(R"("deviceId":"meter","deviceName":"Main meter","driver":"PLEXLOG")"));
  EXPECT_FALSE(gateway.requests().empty());
  // The safe state is as it was.
  EXPECT_EQ(count(*f.sink, kSilent), 1u);
  EXPECT_TRUE(lastApplied(f, "c1").Equals({0, 0, 0}));

  const struct {
    const char* name;
    std::function<void(SiteConfiguration&)> change;
    size_t told;  // so far
  } changes[] = {
      {"a change outside the devices", [](SiteConfiguration& c) { c.AvailableGridCurrent = 90; }, 2},
      {"the meter renamed", [](SiteConfiguration& c) { c.DeviceConfigurations->at("meter").Name = "Gateway"; }, 3},
      {"a meter that reads every phase",
       [](SiteConfiguration& c) {
         c.DeviceConfigurations->at("meter").DriverType = "TEST";
         c.DeviceConfigurations->at("meter").DriverParams = RawJson{};
       },
       3},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.change(config);
    ON_CALL(*f.provider, GetConfig).WillByDefault(Return(config));
    f.service->PullConfig(Context());
    cycles(2);
    EXPECT_EQ(count(*f.sink, kNoCurrents), c.told) << f.sink->text();
  }
  EXPECT_THAT(linesOf(*f.sink, kNoCurrents).back(), HasSubstr(R"("deviceName":"Gateway")"));
  // With a meter that reads every phase the site leaves its safe state.
  EXPECT_EQ(count(*f.sink, kEnded), 1u);
}

}  // namespace
}  // namespace loadwarden::service
