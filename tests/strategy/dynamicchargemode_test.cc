#include "strategy/dynamicchargemode/dynamicchargemode.h"

#include <gtest/gtest.h>

#include "metrics/series.h"
#include "service/service.h"
#include "strategy/examplesite.h"
#include "strategy/registry.h"

namespace loadwarden::strategy::dynamicchargemode {
namespace {

using namespace strategy::testing;
using metrics::testing::seriesValue;

const Want kZero{0, 0, 0, 0};

IdTag TagWithMode(std::optional<std::string> mode) {
  IdTag tag{.ID = "tag", .Properties = std::vector<std::optional<IdTagProperty>>{}};
  tag.Properties->push_back(std::nullopt);
  tag.Properties->push_back(IdTagProperty{.ID = "colour", .Content = "now"});
  if (mode) {
    tag.Properties->push_back(IdTagProperty{.ID = "charge_mode", .Content = *mode});
    tag.Properties->push_back(IdTagProperty{.ID = "charge_mode", .Content = "battery"});  // only the first counts
  }
  return tag;
}

Node WithSession(Node n) {
  n.evse = "evse-" + n.id;
  return n;
}

// Local current from a producer without a main meter: all of it is local.
Node LocalCurrent(double amperes) { return Producer("pv", {amperes, 0, 0}); }

struct Example {
  std::string name;
  std::vector<Node> nodes;
  double grid;
  std::string params;
  std::map<std::string, std::optional<std::string>> modes;  // charger id -> "charge_mode" of its tag
  Wants want;
};

std::vector<Example> examples() {
  const Node A = WithSession(StandardCharger("A")), B = WithSession(StandardCharger("B"));
  Node single = WithSession(StandardCharger("S"));
  single.mapping = {1, 0, 0};
  single.max = {16, std::nullopt, std::nullopt};
  // Its third phase is wired but has no maximum, so its demand of 24 puts 8 A
  // on each phase: less than its minimum on phase 1.
  Node uneven = WithSession(Node{.id = "M", .parent = "grid", .min = {10, 6, 6}, .max = {16, 16, std::nullopt},
                                 .requested = 24});
  Node plain = WithSession(Node{.id = "A", .parent = "grid", .max = Each(16), .requested = 48});
  Node plainB = plain, plainC = plain;
  plainB.id = "B";
  plainB.evse = "evse-B";
  plainC.id = "C";
  plainC.evse = "evse-C";

  return {
      // The minimum comes from grid + local (local 0, grid 22), the rest of 22 from the grid.
      {"now takes its rest from the grid", {Grid(), LocalCurrent(10), A, B}, 30, "{}",
       {{"A", "now"}, {"B", "local"}},
       {{"A", {13.33, 13.33, 13.33, 40}}, {"B", kZero}}},
      {"min_local takes its minimum from the grid, no rest", {Grid(), LocalCurrent(10), A, B}, 30, "{}",
       {{"A", "min_local"}, {"B", "local"}},
       {{"A", {6, 6, 6, 18}}, {"B", kZero}}},
      {"local chargers share the local pool", {Grid(), LocalCurrent(60), A, B}, 30, "{}",
       {{"A", "local"}, {"B", "local"}},
       {{"A", {10, 10, 10, 30}}, {"B", {10, 10, 10, 30}}}},
      {"battery gets nothing", {Grid(), LocalCurrent(60), A}, 30, "{}", {{"A", "battery"}}, {{"A", kZero}}},
      {"a single-phase charger has no minimum and waits for a rest pool", {Grid(), single}, 30, "{}",
       {{"S", "local"}}, {{"S", kZero}}},
      // The whole share goes to its one phase.
      {"a single-phase charger takes from a non-empty rest pool", {Grid(), LocalCurrent(12), single}, 30, "{}",
       {{"S", "local"}}, {{"S", {12, 0, 0, 12}}}},

      // A single-phase charger has no minimum here, but its car still charges
      // with no less than its configured 6 A.
      {"a single-phase charger gets nothing below its configured minimum", {Grid(), LocalCurrent(4), single}, 30,
       "{}", {{"S", "local"}}, {{"S", kZero}}},
      // The car draws the same current on both phases it charges on: 10 A,
      // its minimum on phase 1, and never the 8 A of its demand per phase.
      {"a minimum above a phase's part of the demand stays whole", {Grid(), LocalCurrent(60), uneven}, 0, "{}",
       {{"M", "local"}}, {{"M", {10, 10, 0, 20}}}},
      // 30 A make 10 A per phase for one car, or 3.33 A for three: the first
      // charger takes it all.
      {"chargers without a minimum share no current below 6 A", {Grid(), LocalCurrent(30), plain, plainB, plainC},
       0, "{}", {{"A", "local"}, {"B", "local"}, {"C", "local"}},
       {{"A", {10, 10, 10, 30}}, {"B", kZero}, {"C", kZero}}},

      // The whole site shares the two pools: three minimums of 18, and the
      // last 6 A in equal parts.
      {"two sub-distributions share the pools",
       {Grid(), SubDistribution("s1", "grid"), SubDistribution("s2", "grid"),
        WithSession(StandardCharger("a1", "s1")), WithSession(StandardCharger("b1", "s2")),
        WithSession(StandardCharger("b2", "s2"))},
       60, "{}", {{"a1", "now"}, {"b1", "now"}, {"b2", "now"}},
       {{"a1", {6.66, 6.66, 6.66, 20}}, {"b1", {6.66, 6.66, 6.66, 20}}, {"b2", {6.66, 6.66, 6.66, 20}}}},
      // Charge modes come first across the whole site.
      {"a now charger behind a sub-distribution is served before local ones",
       {Grid(), LocalCurrent(30), SubDistribution("s1", "grid"), WithSession(StandardCharger("a1")),
        WithSession(StandardCharger("b1", "s1"))},
       0, "{}", {{"a1", "local"}, {"b1", "now"}},
       {{"a1", kZero}, {"b1", {10, 10, 10, 30}}}},
      // L1 of both on site phase 2, where the sub-distribution allows 8 A.
      {"chargers count on the site phases they are wired to",
       {Grid(), SubDistribution("sub", "grid", {std::nullopt, 8, std::nullopt}),
        WithSession(Node{.id = "r1", .parent = "sub", .min = Each(6), .max = Each(16), .requested = 48,
                         .mapping = {2, 3, 1}}),
        WithSession(Node{.id = "r2", .parent = "sub", .min = Each(6), .max = Each(16), .requested = 48,
                         .mapping = {2, 3, 1}})},
       96, R"({"defaultChargeMode": "now"})", {},
       {{"r1", {8, 8, 8, 24}}, {"r2", kZero}}},
      {"a sub-distribution's maximum bounds its chargers",
       {Grid(), SubDistribution("sub", "grid", Each(16)), WithSession(StandardCharger("c1", "sub")),
        WithSession(StandardCharger("c2", "sub")), WithSession(StandardCharger("c3", "sub"))},
       96, R"({"defaultChargeMode": "now"})", {},
       {{"c1", {8, 8, 8, 24}}, {"c2", {8, 8, 8, 24}}, {"c3", kZero}}},
  };
}

TEST(DynamicChargeMode, WorkedExamples) {
  const Strategy strategy;
  for (const Example& e : examples()) {
    SCOPED_TRACE(e.name);
    const auto graph = Build(e.nodes);
    std::map<std::string, IdTag> tags;
    for (const auto& [id, mode] : e.modes) tags.emplace("evse-" + id, TagWithMode(mode));
    const auto targets = strategy.Execute(*graph, e.grid, RawJson{e.params}, tags);
    ASSERT_TRUE(targets.has_value()) << targets.error().message();
    ExpectTargets(*targets, e.want);
    EXPECT_TRUE(service::validateTargetState(*targets, *graph).has_value());
  }
}

// The pools of the worked sites, {Total, L1, L2, L3}.
TEST(DynamicChargeMode, Pools) {
  const Node importing{.id = "meter", .parent = "grid", .kind = Kind::None,
                       .reading = Ac({10, 10, 10}, {2300, 2300, 2300}), .mainMeter = true};
  const Node exporting{.id = "meter", .parent = "grid", .kind = Kind::None,
                       .reading = Ac({6, 6, 6}, {-1380, -1380, -1380}), .mainMeter = true};
  const Node drawing{.id = "A", .parent = "grid", .reading = Ac({6, 6, 6}, {1380, 1380, 1380})};
  const struct {
    std::string name;
    std::vector<Node> nodes;
    Current total, grid, local;
  } cases[] = {
      // Production {12, 4, 4, 4}, unknown consumption {24, 8, 8, 8}.
      {"production below the unmeasured load", {Grid(), importing, Producer("pv", {4, 4, 4}), drawing},
       {84, 28, 28, 28}, {84, 28, 28, 28}, {0, 0, 0, 0}},
      // Production {30, 10, 10, 10}, unknown consumption {12, 4, 4, 4}.
      {"production beyond the unmeasured load", {Grid(), exporting, Producer("pv", {10, 10, 10}, true)},
       {114, 38, 38, 38}, {96, 32, 32, 32}, {18, 6, 6, 6}},
  };
  const Strategy strategy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto graph = Build(c.nodes);
    const auto data = GetGraphData(*graph);
    ASSERT_TRUE(data.has_value());
    const AvailableCurrent pools = GetAvailableCurrent(*data, 96);
    EXPECT_EQ(pools.Total, c.total);
    EXPECT_EQ(pools.Grid, c.grid);
    EXPECT_EQ(pools.Local, c.local);

    ASSERT_TRUE(strategy.Execute(*graph, 96, RawJson{"{}"}, {}).has_value());
    const std::string name = "strategy_state_dynamic_charge_mode";
    EXPECT_EQ(seriesValue(name, {{"variable", "availableTotal"}, {"part", "total"}}), c.total.Total);
    EXPECT_EQ(seriesValue(name, {{"variable", "availableGrid"}, {"part", "l1"}}), c.grid.L1);
    EXPECT_EQ(seriesValue(name, {{"variable", "availableLocal"}, {"part", "l3"}}), c.local.L3);
    EXPECT_EQ(seriesValue(name, {{"variable", "produced_green"}, {"part", "total"}}), data->ProducedGreen.Total);
    EXPECT_EQ(seriesValue(name, {{"variable", "consumed"}, {"part", "l2"}}), data->Consumed.L2);
  }
}

TEST(DynamicChargeMode, ModesFromTagsAndTheDefault) {
  Node fast = WithSession(StandardCharger("fast"));
  Node plain = WithSession(StandardCharger("plain"));
  Node untagged = WithSession(StandardCharger("untagged"));
  Node anonymous = StandardCharger("anonymous");
  Node idle = WithSession(StandardCharger("idle"));
  idle.requested = 0;
  const auto graph = Build({Grid(), fast, plain, untagged, anonymous, idle});
  const std::map<std::string, IdTag> tags{{"evse-fast", TagWithMode("fast")},
                                          {"evse-plain", TagWithMode(std::nullopt)},
                                          {"evse-idle", TagWithMode("now")}};
  ASSERT_TRUE(Strategy().Execute(*graph, 30, RawJson{R"({"DefaultChargeMode": "now"})"}, tags).has_value());

  auto mode = [](const std::string& id) {
    return seriesValue("strategy_state_dynamic_charge_mode_device_state",
                       {{"id", id}, {"name", id}, {"part", "charge_mode"}});
  };
  EXPECT_EQ(mode("fast"), Local);   // a mode the strategy does not know
  EXPECT_EQ(mode("plain"), Now);    // a tag without the property: the default
  EXPECT_EQ(mode("untagged"), Now);  // no running session
  EXPECT_EQ(mode("anonymous"), Now);  // no charge controller
  EXPECT_EQ(mode("idle"), std::nullopt);  // asks for nothing
}

TEST(DynamicChargeMode, TheDeviceGaugeKeepsTheLastModeOfADeviceThatStopsDemanding) {
  Node charger = WithSession(StandardCharger("leaving"));
  const std::map<std::string, IdTag> tags{{"evse-leaving", TagWithMode("min_local")}};
  auto mode = [] {
    return seriesValue("strategy_state_dynamic_charge_mode_device_state",
                       {{"id", "leaving"}, {"name", "leaving"}, {"part", "charge_mode"}});
  };
  ASSERT_TRUE(Strategy().Execute(*Build({Grid(), charger}), 30, RawJson{"{}"}, tags).has_value());
  EXPECT_EQ(mode(), MinLocal);
  charger.requested = 0;
  ASSERT_TRUE(Strategy().Execute(*Build({Grid(), charger}), 30, RawJson{"{}"}, {}).has_value());
  EXPECT_EQ(mode(), MinLocal);
}

// One strategy object serves every cycle and remembers the series it set;
// what the gauge shows must still follow each cycle exactly.
TEST(DynamicChargeMode, TheDeviceGaugeFollowsModesAndNamesAcrossCycles) {
  const std::string gauge = "strategy_state_dynamic_charge_mode_device_state";
  auto mode = [&](const std::string& id, const std::string& name) {
    return seriesValue(gauge, {{"id", id}, {"name", name}, {"part", "charge_mode"}});
  };
  Node a = WithSession(StandardCharger("cycles-a"));
  Node b = WithSession(StandardCharger("cycles-b"));
  const Strategy strategy;
  auto run = [&](const Strategy& s, const std::string& modeA, const std::string& modeB) {
    const std::map<std::string, IdTag> tags{{"evse-cycles-a", TagWithMode(modeA)},
                                            {"evse-cycles-b", TagWithMode(modeB)}};
    ASSERT_TRUE(s.Execute(*Build({Grid(), a, b}), 30, RawJson{"{}"}, tags).has_value());
  };

  run(strategy, "now", "battery");
  EXPECT_EQ(mode("cycles-a", "cycles-a"), Now);
  EXPECT_EQ(mode("cycles-b", "cycles-b"), Battery);

  run(strategy, "local", "battery");
  EXPECT_EQ(mode("cycles-a", "cycles-a"), Local);

  // Another object sets a series; the first one's next cycle sets it back.
  run(Strategy(), "min_local", "now");
  EXPECT_EQ(mode("cycles-a", "cycles-a"), MinLocal);
  run(strategy, "local", "battery");
  EXPECT_EQ(mode("cycles-a", "cycles-a"), Local);
  EXPECT_EQ(mode("cycles-b", "cycles-b"), Battery);

  // A renamed device gets the series of its new name; the old one keeps its last value.
  a.name = "Charger A";
  run(strategy, "now", "battery");
  EXPECT_EQ(mode("cycles-a", "Charger A"), Now);
  EXPECT_EQ(mode("cycles-a", "cycles-a"), Local);
}

// The series are found in the order of ids; devices in any other order, and
// new ones among known ones, are set all the same. A graph's positions keep
// their series; another graph's positions are looked up again.
TEST(DynamicChargeMode, ModeGaugesInAnyOrder) {
  const ModeGauges gauges(
      metrics::NewGaugeVec("strategy_state_dynamic_charge_mode_device_state", {"id", "name", "part"}));
  DeviceConfigurationMap configs;
  for (const char* id : {"order-1", "order-2", "order-3", "order-4", "order-5"}) {
    configs[id].Name = std::string("name of ") + id;
  }
  auto mode = [](const std::string& id) {
    return seriesValue("strategy_state_dynamic_charge_mode_device_state",
                       {{"id", id}, {"name", "name of " + id}, {"part", "charge_mode"}});
  };
  // Positions are in order of id: order-1 is 0. An index points into its graph.
  const auto firstGraph = MakeDeviceGraph(configs, "order-1");
  const auto first = IndexOf(*firstGraph);
  gauges.Set(first, std::vector<std::pair<size_t, ChargeMode>>{{1, Now}, {3, Local}});
  EXPECT_EQ(mode("order-2"), Now);
  EXPECT_EQ(mode("order-4"), Local);

  const auto graph = MakeDeviceGraph(configs, "order-1");
  const auto second = IndexOf(*graph);
  gauges.Set(second,
             std::vector<std::pair<size_t, ChargeMode>>{{4, Battery}, {0, MinLocal}, {3, Now}, {2, Local}, {1, Battery}});
  EXPECT_EQ(mode("order-1"), MinLocal);
  EXPECT_EQ(mode("order-2"), Battery);
  EXPECT_EQ(mode("order-3"), Local);
  EXPECT_EQ(mode("order-4"), Now);
  EXPECT_EQ(mode("order-5"), Battery);
  gauges.Set(second, std::vector<std::pair<size_t, ChargeMode>>{{0, Now}, {2, Now}, {4, Now}});
  for (const char* id : {"order-1", "order-3", "order-5"}) EXPECT_EQ(mode(id), Now) << id;
  EXPECT_EQ(mode("order-2"), Battery);
  EXPECT_EQ(mode("order-4"), Now);

  // A new graph with a renamed node: it gets the series of its new name.
  configs["order-2"].Name = "renamed";
  const auto renamedGraph = MakeDeviceGraph(configs, "order-1");
  const auto renamed = IndexOf(*renamedGraph);
  gauges.Set(renamed, std::vector<std::pair<size_t, ChargeMode>>{{1, Local}});
  EXPECT_EQ(seriesValue("strategy_state_dynamic_charge_mode_device_state",
                        {{"id", "order-2"}, {"name", "renamed"}, {"part", "charge_mode"}}),
            Local);
  EXPECT_EQ(mode("order-2"), Battery);
}

TEST(DynamicChargeMode, ChargeModeTexts) {
  EXPECT_EQ(ParseChargeMode("now"), Now);
  EXPECT_EQ(ParseChargeMode("min_local"), MinLocal);
  EXPECT_EQ(ParseChargeMode("local"), Local);
  EXPECT_EQ(ParseChargeMode("battery"), Battery);
  for (const char* other : {"", "NOW", "Now", "fast", "min-local"}) EXPECT_EQ(ParseChargeMode(other), Local) << other;
}

TEST(DynamicChargeMode, GroupSimilarTargets) {
  const struct {
    std::vector<double> totals;
    std::vector<size_t> group;
    double limit;
  } cases[] = {
      {{18, 0, 0.4}, {1, 2}, 17.6},
      {{18, 18.3}, {0, 1}, -1},
      {{5, 5.5, 6, 7}, {0, 1, 2}, 1},
      {{}, {}, -1},
  };
  for (const auto& c : cases) {
    const SimilarTargets got = GroupSimilarTargets(c.totals);
    EXPECT_EQ(got.Group, c.group);
    EXPECT_DOUBLE_EQ(got.Limit, c.limit);
  }
}

// The low group rises by the smallest of its share, the step to the next
// target and its remaining demand. A (three-phase, minimum 18) and B
// (two phases wired, so no minimum) both charge "local".
TEST(DynamicChargeMode, TheLowGroupRisesByAtMostTheStepToTheNextTarget) {
  const struct {
    std::string name;
    double local;
    double requestedByB;
    Wants want;
  } cases[] = {
      // After the minimums 16 A are left. B (on two phases, no minimum) alone
      // is the low group (0 against 18): share 16, step 18, remaining demand
      // 12; it ends at its demand, and A takes the last 4 A.
      {"the remaining demand", 34, 12, {{"A", {7.33, 7.33, 7.33, 22}}, {"B", {6, 6, 0, 12}}}},
      // 42 A are left. B rises by the step of 18 and not by its share of 42,
      // which would leave A nothing; then both share the last 24 A.
      {"the step to the next target", 60, 60, {{"A", {10, 10, 10, 30}}, {"B", {15, 15, 0, 30}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node b = WithSession(StandardCharger("B"));
    b.mapping = {1, 2, 0};
    b.requested = c.requestedByB;
    const auto graph = Build({Grid(), LocalCurrent(c.local), WithSession(StandardCharger("A")), b});
    const auto targets = Strategy().Execute(*graph, 0, RawJson{"{}"}, {});
    ASSERT_TRUE(targets.has_value());
    ExpectTargets(*targets, c.want);
  }
}

TEST(DynamicChargeMode, Failures) {
  const Strategy strategy;
  const auto site = Build({Grid(), StandardCharger("A")});
  Node m1{.id = "m1", .parent = "grid", .kind = Kind::None, .reading = Ac({1, 1, 1}, {230, 230, 230}), .mainMeter = true};
  Node m2 = m1;
  m2.id = "m2";
  const auto twoMeters = Build({Grid(), m1, m2});
  const auto rootless = MakeDeviceGraph({{"A", Config(std::nullopt)}}, "grid");

  const struct {
    std::string name;
    const DeviceGraph& graph;
    std::optional<double> grid;
    std::string params;
    std::string error;
  } cases[] = {
      {"no grid current", *site, std::nullopt, "{}", "dynamic charge mode strategy requires available grid current"},
      {"parameters that are not JSON", *site, 96, "[1,", "JSON unmarshal params: "},
      {"no parameters at all", *site, 96, "", "JSON unmarshal params: "},
      {"a mode that is not a text", *site, 96, R"({"defaultChargeMode": 3})", "JSON unmarshal params: "},
      {"two main meters", *twoMeters, 96, "{}",
       "get graph data: unable to set device 'm2' as main meter. 'm1' is already set"},
      {"no root", *rootless, 96, "{}", "no root device in graph"},
  };
  for (const auto& c : cases) {
    const auto got = strategy.Execute(c.graph, c.grid, RawJson{c.params}, {});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.name << ": " << got.error().message();
    if (!c.error.ends_with(": ")) {
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(DynamicChargeMode, IsRegistered) {
  const Registry registry = MakeRegistry();
  EXPECT_NE(dynamic_cast<const Strategy*>(registry.Find("DYNAMIC_CHARGE_MODE")), nullptr);
}

}  // namespace
}  // namespace loadwarden::strategy::dynamicchargemode
