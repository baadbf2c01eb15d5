#include "strategy/mainmeter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "metrics/series.h"
#include "strategy/dynamicchargemode/dynamicchargemode.h"
#include "strategy/equaldistribution/equaldistribution.h"
#include "strategy/examplesite.h"
#include "strategy/graphdata.h"
#include "strategy/participants.h"

namespace loadwarden::strategy {
namespace {

using namespace testing;
using metrics::testing::seriesValue;
using namespace std::chrono_literals;

const Timestamp kStart = Timestamp::fromUnix(1'734'170'000, 0).withMonotonic(1'000'000'000);

Timestamp At(Duration d) { return kStart.add(d); }

// ---- the watch -------------------------------------------------------------

TEST(MainMeterWatch, HoldsTheNewestValidUnknownConsumptionForLessThanAMinute) {
  const Current u{24, 8, 8, 8};
  const struct {
    const char* name;
    Duration missingAt;
    MainMeterStatus want;
  } cases[] = {
      {"same cycle time", 0s, MainMeterStatus::Held},
      {"half a minute later", 30s, MainMeterStatus::Held},
      {"just under a minute later", 60s - 1ns, MainMeterStatus::Held},
      {"a minute later", 60s, MainMeterStatus::Silent},
      {"an hour later", 1h, MainMeterStatus::Silent},
  };
  for (const auto& c : cases) {
    MainMeterWatch watch;
    watch.Reading(u, kStart);
    const auto verdict = watch.Missing(At(c.missingAt));
    EXPECT_EQ(verdict.Status, c.want) << c.name;
    EXPECT_EQ(verdict.UnknownConsumption, c.want == MainMeterStatus::Held ? u : Current{}) << c.name;
    EXPECT_EQ(watch.Latest().Status, c.want) << c.name;
  }
}

TEST(MainMeterWatch, WithoutAValidReadingTheMeterIsSilentAtOnce) {
  MainMeterWatch watch;
  EXPECT_EQ(watch.Latest().Status, MainMeterStatus::None);
  EXPECT_EQ(watch.Missing(kStart).Status, MainMeterStatus::Silent);
}

// Overlapping cycles reach the watch in any order; what it keeps goes by
// their times.
TEST(MainMeterWatch, ALateOlderCycleChangesNothingANewerOneSet) {
  MainMeterWatch watch;
  watch.Reading({10, 1, 1, 1}, At(0s));
  watch.Reading({20, 2, 2, 2}, At(20s));
  watch.Reading({30, 3, 3, 3}, At(10s));  // older than the one before
  // Held from the reading at 20 s, which is 50 s old at 70 s.
  const auto held = watch.Missing(At(70s));
  EXPECT_EQ(held.Status, MainMeterStatus::Held);
  EXPECT_EQ(held.UnknownConsumption, (Current{20, 2, 2, 2}));
  EXPECT_EQ(watch.Latest().At, At(70s));

  // An older cycle that finds the meter missing does not replace the newest verdict.
  EXPECT_EQ(watch.Missing(At(65s)).Status, MainMeterStatus::Held);
  watch.Reading({40, 4, 4, 4}, At(50s));
  EXPECT_EQ(watch.Latest().At, At(70s));
  EXPECT_EQ(watch.Latest().Status, MainMeterStatus::Held);
  EXPECT_EQ(watch.Missing(At(80s)).Status, MainMeterStatus::Held);
  EXPECT_EQ(watch.Missing(At(80s)).UnknownConsumption, (Current{40, 4, 4, 4}));
}

// ---- the strategies with a main meter that goes silent ----------------------

constexpr double kGrid = 96;  // 3 x 32 A

// The main meter imports 20 A per phase while the two chargers draw 6 A per
// phase each: the building takes the other 8 A per phase, which no device
// measures. Unknown consumption {24, 8, 8, 8}, available 96 - 24 = 72.
PowerReading meterReading() { return Ac({20, 20, 20}, {4600, 4600, 4600}); }

Node meterNode() {
  return Node{.id = "meter", .parent = "grid", .kind = Kind::None, .reading = meterReading(), .mainMeter = true};
}

Node drawingCharger(std::string id) {
  Node n = StandardCharger(std::move(id));
  n.reading = Ac({6, 6, 6}, {1380, 1380, 1380});
  return n;
}

// What each charger gets when the building's 24 A are known: 72 A shared.
const Wants kMetered{{"A", {12, 12, 12, 36}}, {"B", {12, 12, 12, 36}}};
const Wants kThrottled{{"A", {0, 0, 0, 0}}, {"B", {0, 0, 0, 0}}};

// What a main meter's poll leaves when it has no valid reading.
struct Fault {
  const char* name;
  DeviceState state;
};

std::vector<Fault> faults() {
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"failed poll", DeviceState{.Error = "read registers: connection refused", .ErrorAt = kStart}},
      {"negative current", Reading(Ac({20, -1, 20}, {4600, 4600, 4600}))},
      {"no power", Reading(Ac({20, 20, 20}, {}))},
      {"infinite current", Reading(Ac({inf, 20, 20}, {4600, 4600, 4600}))},
  };
}

// A distributing strategy with parameters that let both chargers take grid
// current, and the gauge that shows its available total.
struct Distributor {
  const char* name;
  std::shared_ptr<const Strategy> strategy;
  std::string params;
  std::string gauge;
  std::string availableVariable;

  std::optional<double> available() const {
    return seriesValue(gauge, {{"variable", availableVariable}, {"part", "total"}});
  }
};

std::vector<Distributor> distributors() {
  return {
      {"equal distribution", std::make_shared<equaldistribution::Strategy>(), "{}",
       "strategy_state_equal_distribution", "available"},
      {"dynamic charge mode", std::make_shared<dynamicchargemode::Strategy>(), R"({"defaultChargeMode": "now"})",
       "strategy_state_dynamic_charge_mode", "availableTotal"},
  };
}

// One cycle of a timeline: the time since the first cycle, whether the main
// meter has a valid reading, and what the cycle must find.
struct Step {
  Duration at;
  bool meterReads;
  MainMeterStatus status;
};

TEST(SilentMainMeter, HeldForUnderAMinuteThenZeroUntilItReportsAgain) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } timelines[] = {
      {"silent for 30 s",
       {{0s, true, MainMeterStatus::Reading},
        {10s, false, MainMeterStatus::Held},
        {20s, false, MainMeterStatus::Held},
        {30s, false, MainMeterStatus::Held},
        {40s, true, MainMeterStatus::Reading}}},
      {"silent for 90 s",
       {{0s, true, MainMeterStatus::Reading},
        {30s, false, MainMeterStatus::Held},
        {59s, false, MainMeterStatus::Held},
        {60s, false, MainMeterStatus::Silent},
        {90s, false, MainMeterStatus::Silent},
        {100s, true, MainMeterStatus::Reading},
        // The recovered reading is held anew.
        {150s, false, MainMeterStatus::Held}}},
      {"silent since the configuration was taken into use",
       {{0s, false, MainMeterStatus::Silent},
        {30s, false, MainMeterStatus::Silent},
        {40s, true, MainMeterStatus::Reading}}},
  };
  ManualClock clock(kStart);
  ScopedClock scoped(clock);
  for (const Distributor& d : distributors()) {
    for (const Fault& fault : faults()) {
      for (const auto& timeline : timelines) {
        const auto graph = Build({Grid(), meterNode(), drawingCharger("A"), drawingCharger("B")});
        for (const Step& step : timeline.steps) {
          SCOPED_TRACE(::testing::Message() << d.name << ", " << fault.name << ", " << timeline.name << ", at "
                                            << formatDuration(step.at));
          clock.set(At(step.at));
          Poll(*graph, "meter", step.meterReads ? Reading(meterReading()) : fault.state);

          const auto targets = d.strategy->Execute(*graph, kGrid, RawJson{d.params}, {});
          ASSERT_TRUE(targets.has_value()) << targets.error().message();
          if (step.status == MainMeterStatus::Silent) {
            ExpectTargets(*targets, kThrottled);
          } else {
            // What the last valid reading gave, whether it is this cycle's or held.
            ExpectTargets(*targets, kMetered);
            EXPECT_EQ(d.available(), 72);
          }
          const auto data = GetGraphData(*graph);
          ASSERT_TRUE(data.has_value());
          EXPECT_EQ(data->MeterStatus, step.status);
        }
      }
    }
  }
}

TEST(SilentMainMeter, TheStrategyGaugesAreStillUpdated) {
  ManualClock clock(kStart);
  ScopedClock scoped(clock);
  for (const Distributor& d : distributors()) {
    SCOPED_TRACE(d.name);
    // A first site sets the consumption gauge to 0.
    const auto idle = Build({Grid(), meterNode(), StandardCharger("A")});
    ASSERT_TRUE(d.strategy->Execute(*idle, kGrid, RawJson{d.params}, {}).has_value());
    ASSERT_EQ(seriesValue(d.gauge, {{"variable", "consumed"}, {"part", "total"}}), 0);

    const auto graph = Build({Grid(), meterNode(), drawingCharger("A"), drawingCharger("B")});
    Poll(*graph, "meter", faults().front().state);
    const auto targets = d.strategy->Execute(*graph, kGrid, RawJson{d.params}, {});
    ASSERT_TRUE(targets.has_value());
    ExpectTargets(*targets, kThrottled);
    EXPECT_EQ(seriesValue(d.gauge, {{"variable", "consumed"}, {"part", "total"}}), 36);
  }
}

// A site that configures no main meter knows no unknown consumption and never
// throttles, however much time passes.
TEST(SilentMainMeter, ASiteWithoutMainMeterIsUnaffected) {
  ManualClock clock(kStart);
  ScopedClock scoped(clock);
  for (const Distributor& d : distributors()) {
    SCOPED_TRACE(d.name);
    const auto graph = Build({Grid(), drawingCharger("A"), drawingCharger("B")});
    for (const Duration at : {Duration(0s), Duration(60s), Duration(120s), Duration(1h)}) {
      clock.set(At(at));
      const auto targets = d.strategy->Execute(*graph, kGrid, RawJson{d.params}, {});
      ASSERT_TRUE(targets.has_value());
      ExpectTargets(*targets, {{"A", {16, 16, 16, 48}}, {"B", {16, 16, 16, 48}}});
      EXPECT_EQ(d.available(), 96);
      EXPECT_EQ(GetGraphData(*graph)->MeterStatus, MainMeterStatus::None);
    }
    EXPECT_EQ(IndexOf(*graph)->MainMeter().Latest().Status, MainMeterStatus::None);
  }
}

// Every device of the root's tree whose driver distributes current gets an
// explicit 0, controllable or not, however deep; nothing else gets a target.
TEST(SilentMainMeter, ZeroTargetsForEveryDistributingDeviceOfTheTree) {
  Node fixed = StandardCharger("fixed");
  fixed.kind = Kind::Uncontrollable;
  Node driverless = StandardCharger("driverless");
  driverless.kind = Kind::None;
  const auto graph = Build({Grid(), SubDistribution("sub", "grid"), StandardCharger("deep", "sub"), fixed,
                            driverless, StandardCharger("outside", "nowhere"), meterNode()});
  const auto data = GetGraphData(*graph);
  ASSERT_TRUE(data.has_value());
  ExpectTargets(ZeroTargets(*data), {{"deep", {0, 0, 0, 0}}, {"fixed", {0, 0, 0, 0}}});

  // The root never gets a target, even when its driver distributes current.
  Node chargingRoot = Grid();
  chargingRoot.kind = Kind::Charger;
  const auto rooted = Build({chargingRoot, StandardCharger("c"), meterNode()});
  ExpectTargets(ZeroTargets(*GetGraphData(*rooted)), {{"c", {0, 0, 0, 0}}});
}

// A silent meter does not hide a graph without root.
TEST(SilentMainMeter, AGraphWithoutRootStillFails) {
  DeviceConfigurationMap configs{{"meter", ConfigOf(meterNode())}, {"A", ConfigOf(StandardCharger("A"))}};
  const auto graph = MakeDeviceGraph(configs, "grid");
  for (const Distributor& d : distributors()) {
    const auto targets = d.strategy->Execute(*graph, 96, RawJson{d.params}, {});
    ASSERT_FALSE(targets.has_value()) << d.name;
    EXPECT_EQ(targets.error().message(), "no root device in graph") << d.name;
  }
}

}  // namespace
}  // namespace loadwarden::strategy
