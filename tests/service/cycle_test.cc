#include <cmath>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "fakes.h"
#include "metrics/exposition.h"
#include "support/print.h"

namespace loadwarden::service {
namespace {

using ::testing::HasSubstr;
using testing::ServiceFixture;

// A breaker root limited to 32 A per phase with two test chargers under it.
SiteConfiguration breakerSite(double secondMax, std::string strategy = "DEMO") {
  SiteConfiguration c;
  c.DeviceConfigurations = DeviceConfigurationMap{
      {"root", DeviceConfiguration{.DriverType = "BREAKER", .Name = "Main", .MaxCurrentPhase1 = 32,
                                   .MaxCurrentPhase2 = 32, .MaxCurrentPhase3 = 32}},
      {"c1", DeviceConfiguration{.DriverType = "TEST", .ParentDeviceId = "root", .Name = "Charger 1",
                                 .MaxCurrentPhase1 = 16, .MaxCurrentPhase2 = 16, .MaxCurrentPhase3 = 16}},
      {"c2", DeviceConfiguration{.DriverType = "TEST", .ParentDeviceId = "root", .Name = "Charger 2",
                                 .MaxCurrentPhase1 = secondMax, .MaxCurrentPhase2 = 10}},
  };
  c.RootDeviceID = "root";
  c.Strategy = std::move(strategy);
  c.PollingInterval = std::chrono::seconds(1);
  return c;
}

std::vector<TargetDeviceState> applied(ServiceFixture& f, const std::string& id) {
  auto d = f.drivers.instance(id);
  std::lock_guard lock(d->mu);
  return d->applied;
}

TEST(ValidateTargetState, ChildrenTogetherMustNotExceedTheirParent) {
  auto graph = MakeDeviceGraph(breakerSite(16).DeviceConfigurations.value(), "root");
  const struct {
    TargetStates targets;
    std::string error;
  } cases[] = {
      {{{"c1", {16, 16, 16}}, {"c2", {16, 16, 16}}}, ""},
      {{{"c1", {16, 0, 0}}, {"c2", {16.5, 0, 0}}}, "max current (phase 1) of device 'root' exceeded"},
      {{{"c1", {0, 20, 0}}, {"c2", {0, 12.5, 40}}}, "max current (phase 2) of device 'root' exceeded"},
      {{{"c1", {std::nullopt, std::nullopt, 33}}}, "max current (phase 3) of device 'root' exceeded"},
      // The root's own target is not part of any sum; the chargers have no children.
      {{{"root", {1000, 1000, 1000}}, {"c1", {100, 0, 0}}}, "max current (phase 1) of device 'root' exceeded"},
      {{{"root", {1000, 1000, 1000}}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto r = validateTargetState(c.targets, *graph);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
  }
  // Without maxima nothing fails, whatever the children get.
  auto open = MakeDeviceGraph(DeviceConfigurationMap{{"r", {}}, {"x", {.ParentDeviceId = "r"}}}, "r");
  EXPECT_TRUE(validateTargetState({{"x", {1e9, 1e9, 1e9}}}, *open).has_value());
}

// root (32 A per phase) ─ sub (phase 2: 20 A) ─ r (L1 on site phase 2, L2 on 3, L3 on 1)
//                                            └ s (single-phase, L1 on site phase 3)
//                      └ plain (no mapping: its phases count on the same-numbered ones)
TEST(ValidateTargetState, EverythingBelowANodeCountsOnTheSitePhasesItIsWiredTo) {
  DeviceConfigurationMap devices{
      {"root", {.MaxCurrentPhase1 = 32, .MaxCurrentPhase2 = 32, .MaxCurrentPhase3 = 32}},
      {"sub", {.ParentDeviceId = "root", .MaxCurrentPhase2 = 20}},
      {"r", {.ParentDeviceId = "sub", .PhaseMapping = {2, 3, 1}}},
      {"s", {.ParentDeviceId = "sub", .PhaseMapping = {3, 0, 0}}},
      {"plain", {.ParentDeviceId = "root"}},
  };
  auto graph = MakeDeviceGraph(devices, "root");
  const struct {
    std::string name;
    TargetStates targets;
    std::string error;
  } cases[] = {
      // r's 16 on its L1 load sub's phase 2, and nothing else does.
      {"within every fuse", {{"r", {16, 16, 16}}, {"s", {16, 0, 0}}, {"plain", {16, 0, 0}}}, ""},
      // Summed by device phase, sub's phase 2 would carry 0.
      {"a rotated charger over a fuse", {{"r", {20.5, 0, 0}}}, "max current (phase 2) of device 'sub' exceeded"},
      // s and r both load site phase 3 through root, two levels up: 16 + 16 + plain's 1.
      {"grandchildren count at the root", {{"r", {0, 16, 0}}, {"s", {16, 0, 0}}, {"plain", {0, 0, 1}}},
       "max current (phase 3) of device 'root' exceeded"},
      {"a sum that meets the maximum", {{"r", {0, 16, 0}}, {"s", {16, 0, 0}}}, ""},
      // An unconnected phase of a single-phase charger still counts on its own number.
      {"an unconnected phase counts on its own number", {{"s", {0, 20.01, 0}}},
       "max current (phase 2) of device 'sub' exceeded"},
      {"a target that is not a number", {{"plain", {std::nan(""), 0, 0}}},
       "max current (phase 1) of device 'root' exceeded"},
  };
  for (const auto& c : cases) {
    auto r = validateTargetState(c.targets, *graph);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.name;
  }
}

TEST(ControlCycle, DemoTargetsAreValidatedAndWritten) {
  ManualClock clock;
  ScopedClock scoped(clock);
  ServiceFixture f(breakerSite(16));
  // The first cycle after a start holds the chargers to what their cars draw
  // until that has held for a car's response time.
  f.service->pollAndControlDevices(Context());
  clock.advance(std::chrono::seconds(5));
  const size_t before = applied(f, "c1").size();
  f.service->pollAndControlDevices(Context());
  // From then on, one write per charger and cycle.
  EXPECT_EQ(applied(f, "c1").size(), before + 1);
  EXPECT_TRUE(applied(f, "c1").back().Equals({16, 16, 16}));
  EXPECT_TRUE(applied(f, "c2").back().Equals({16, 10, std::nullopt}));
  // The breaker refuses its target; that is logged and changes nothing for the others.
  const auto refused = f.sink->findMessage("Failed to apply target state for device");
  ASSERT_TRUE(refused.has_value());
  EXPECT_THAT(*refused, HasSubstr(R"("error":"breaker driver is read-only","deviceId":"root")"));
  EXPECT_TRUE(f.sink->findMessage("Successfully executed strategy").has_value());
  EXPECT_TRUE(f.sink->findMessage("Applied target state to devices").has_value());
}

TEST(ControlCycle, AnExceededFuseWritesNothing) {
  ServiceFixture f(breakerSite(16.5));
  f.service->pollAndControlDevices(Context());
  const auto invalid = f.sink->findMessage("Invalid target state detected");
  ASSERT_TRUE(invalid.has_value());
  EXPECT_THAT(*invalid, HasSubstr(R"("error":"max current (phase 1) of device 'root' exceeded")"));
  EXPECT_EQ(f.drivers.instance("c1")->applies, 0);
  EXPECT_EQ(f.drivers.instance("c2")->applies, 0);
}

TEST(ControlCycle, DryRunComputesButWritesNothing) {
  SiteConfiguration c = breakerSite(16);
  c.DryRun = true;
  ServiceFixture f(c);
  f.service->pollAndControlDevices(Context());
  EXPECT_TRUE(f.sink->findMessage("Successfully executed strategy").has_value());
  EXPECT_EQ(f.drivers.instance("c1")->applies, 0);
  EXPECT_FALSE(f.sink->findMessage("Applied target state to devices").has_value());
}

TEST(ControlCycle, UnknownStrategyEndsTheCycleAfterPolling) {
  for (const char* name : {"", "demo", "NOPE"}) {
    ServiceFixture f(breakerSite(16, name));
    f.service->pollAndControlDevices(Context());
    EXPECT_EQ(f.drivers.instance("c1")->polls, 1);
    EXPECT_EQ(f.drivers.instance("c1")->applies, 0);
    const auto line = f.sink->findMessage("Failed to execute strategy: invalid strategy");
    ASSERT_TRUE(line.has_value());
    EXPECT_THAT(*line, HasSubstr(std::string(R"("strategy":")") + name + "\"}"));
  }
}

TEST(ControlCycle, ATargetForADeviceWithoutDriverIsSkipped) {
  SiteConfiguration c = breakerSite(16);
  (*c.DeviceConfigurations)["c2"].DriverType = "UNKNOWN";
  ServiceFixture f(c);
  f.service->pollAndControlDevices(Context());
  const auto line = f.sink->findMessage("Strategy produced target state for a device without a driver");
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, HasSubstr(R"("deviceId":"c2")"));
  EXPECT_GE(f.drivers.instance("c1")->applies, 1);
}

TEST(ControlCycle, AThrowingApplyIsLoggedAndTheOthersGoOn) {
  ServiceFixture f(breakerSite(16));
  f.drivers.behaviour("c1")->apply = [](const TargetDeviceState&) -> Result<void> { throw std::logic_error("boom"); };
  f.service->pollAndControlDevices(Context());
  const auto line = f.sink->findMessage("Panic while applying target state to device");
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, HasSubstr(R"("error":"boom","deviceId":"c1","stacktrace":")"));
  EXPECT_GE(f.drivers.instance("c2")->applies, 1);
}

TEST(ControlCycle, GaugesFollowTheCycleWhenAskedFor) {
  SiteConfiguration c = breakerSite(16);
  c.CollectMetrics = true;
  (*c.DeviceConfigurations)["gauged"] = DeviceConfiguration{.DriverType = "TEST", .Name = "Gauged", .MaxCurrentPhase1 = 7};
  ServiceFixture f(c);
  f.drivers.behaviour("gauged")->state = [](const Context&) {
    DeviceState s;
    s.PowerReading.emplace().AC.emplace().Current = {1, std::nullopt, 2};
    return Result<DeviceState>(s);
  };
  f.service->pollAndControlDevices(Context());
  const std::string text = metrics::Exposition();
  EXPECT_THAT(text, HasSubstr(R"(device_target_state{id="gauged",name="Gauged",part="ac3_l1"} 7)"));
  EXPECT_THAT(text, HasSubstr(R"(device_state{id="gauged",name="Gauged",part="ac3_current_total"} 3)"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(R"(device_state{id="gauged",name="Gauged",part="ac3_current_l2"})")));
}

}  // namespace
}  // namespace loadwarden::service
