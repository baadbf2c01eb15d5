#include "strategy/equaldistribution/equaldistribution.h"

#include <array>
#include <cmath>

#include <gtest/gtest.h>

#include "metrics/series.h"
#include "service/service.h"
#include "strategy/examplesite.h"
#include "strategy/registry.h"

namespace loadwarden::strategy::equaldistribution {
namespace {

using namespace strategy::testing;
using metrics::testing::seriesValue;

struct Example {
  std::string name;
  std::vector<Node> nodes;
  double grid;
  std::string params;
  Wants want;
};

const Want kZero{0, 0, 0, 0};

std::vector<Example> examples() {
  const Node A = StandardCharger("A"), B = StandardCharger("B"), C = StandardCharger("C");
  Node noMaxima = StandardCharger("A");
  noMaxima.max = {};
  Node singlePhase{.id = "S", .parent = "grid", .max = {16, std::nullopt, std::nullopt}, .requested = 48,
                   .mapping = {1, 0, 0}};
  Node lowMax = StandardCharger("A");
  lowMax.max = Each(10);
  Node tooLittle = StandardCharger("A");
  tooLittle.requested = 16;
  Node silent = StandardCharger("A");
  silent.requested.reset();
  Node importing{.id = "meter", .parent = "grid", .kind = Kind::None,
                 .reading = Ac({4, 4, 4}, {920, 920, 920}), .mainMeter = true};
  // The building draws 20 A on phase 1 of a 3 × 32 A connection.
  Node unbalanced{.id = "meter", .parent = "grid", .kind = Kind::None,
                  .reading = Ac({20, 2, 2}, {4600, 460, 460}), .mainMeter = true};
  // The same building with 10 A of PV feeding its phase 1: the meter sees 10 A.
  Node sunny = unbalanced;
  sunny.reading = Ac({10, 2, 2}, {2300, 460, 460});
  Node noMinimum{.id = "A", .parent = "grid", .max = Each(16), .requested = 48};
  // Its third phase is wired but has no maximum: a share split over three
  // phases reaches its demand with two of them at 4.33 A.
  Node twoMaxima{.id = "A", .parent = "grid", .max = {16, 16, std::nullopt}, .requested = 13};
  Node lowPhase = StandardCharger("A");
  lowPhase.max = {16, 16, 4};
  Node fixedLow = StandardCharger("A");
  fixedLow.kind = Kind::Uncontrollable;
  fixedLow.min = Each(4);

  return {
      {"every charger gets its minimum and an equal share of the rest", {Grid(), A, B, C}, 60, "{}",
       {{"A", {6.67, 6.67, 6.67, 20}}, {"B", {6.67, 6.67, 6.67, 20}}, {"C", {6.67, 6.67, 6.67, 20}}}},
      {"later chargers go without when the minimums do not all fit", {Grid(), A, B, C}, 40, "{}",
       {{"A", {6.67, 6.67, 6.67, 20}}, {"B", {6.67, 6.67, 6.67, 20}}, {"C", kZero}}},
      // The total has room for 16 A per phase, phase 1 of the grid
      // connection does not: the building takes 20 of its 32 A, and the
      // car draws on all its phases what phase 1 allows.
      {"what the building draws on a phase of the grid connection is not the chargers'",
       {Grid(Each(32)), unbalanced, StandardCharger("A")}, 96, "{}", {{"A", {12, 12, 12, 36}}}},
      // PV on the site feeds phase 1, so the grid connection carries only
      // 10 A of the building's 20 on it: there is room for the charger again.
      {"production on a phase gives the room back",
       {Grid(Each(32)), sunny, Producer("pv", {10, 0, 0}), StandardCharger("A")}, 96, "{}",
       {{"A", {16, 16, 16, 48}}}},
      {"a minimum above the request gets nothing", {Grid(), tooLittle}, 60, "{}", {{"A", kZero}}},
      // Its minimum goes back to the pool, which B takes up to its maximum.
      {"a charger without maxima ends at zero", {Grid(), noMaxima, B}, 60, "{}",
       {{"A", kZero}, {"B", {16, 16, 16, 48}}}},
      {"a single-phase charger gets current on its one phase", {Grid(), singlePhase}, 60, "null",
       {{"S", {16, 0, 0, 16}}}},
      {"a priority device is served first, minimum and rest", {Grid(), A, B, C}, 40,
       R"({"priorityDevices": {"A": 1}})",
       {{"A", {13.33, 13.33, 13.33, 40}}, {"B", kZero}, {"C", kZero}}},
      {"a charger at its maximum leaves the rest to the others", {Grid(), lowMax, StandardCharger("B")}, 72, "{}",
       {{"A", {10, 10, 10, 30}}, {"B", {14, 14, 14, 42}}}},
      {"nobody asks for current", {Grid(), silent}, 60, "{}", {}},
      {"green energy only at night leaves nothing", {Grid(), importing, A}, 96, R"({"GREENENERGYONLY": true})",
       {{"A", kZero}}},
      // The whole site shares equally: a charger behind a sub-distribution
      // is not served with what the root's children leave, but alongside them.
      {"a charger behind a sub-distribution shares equally with the root's children",
       {Grid(), A, SubDistribution("sub", "grid"), StandardCharger("B", "sub")}, 70, "{}",
       {{"A", {11.67, 11.67, 11.67, 35}}, {"B", {11.67, 11.67, 11.67, 35}}}},
      {"two sub-distributions share the site's current equally",
       {Grid(), SubDistribution("s1", "grid"), SubDistribution("s2", "grid"), StandardCharger("a1", "s1"),
        StandardCharger("a2", "s1"), StandardCharger("b1", "s2"), StandardCharger("b2", "s2")},
       120, "{}",
       {{"a1", {10, 10, 10, 30}}, {"a2", {10, 10, 10, 30}}, {"b1", {10, 10, 10, 30}}, {"b2", {10, 10, 10, 30}}}},
      // Priorities come first across the whole site: b1 deep in s2 is served
      // before the chargers of s1.
      {"a priority device behind a sub-distribution is served first",
       {Grid(), SubDistribution("s1", "grid"), SubDistribution("s2", "grid"), StandardCharger("a1", "s1"),
        StandardCharger("a2", "s1"), StandardCharger("b1", "s2")},
       70, R"({"priorityDevices": {"b1": 1}})",
       {{"a1", {7.33, 7.33, 7.33, 22}}, {"a2", kZero}, {"b1", {16, 16, 16, 48}}}},
      // A sub-distribution's maximum bounds its chargers together: two
      // minimums fit under 16 A, the third does not, and the two share the rest.
      {"a sub-distribution's maximum bounds its chargers",
       {Grid(), SubDistribution("sub", "grid", Each(16)), StandardCharger("c1", "sub"),
        StandardCharger("c2", "sub"), StandardCharger("c3", "sub")},
       96, "{}", {{"c1", {8, 8, 8, 24}}, {"c2", {8, 8, 8, 24}}, {"c3", kZero}}},
      // 32 A per phase shared by three: 10.67 each rounds one hundredth over,
      // which the first charger gives back on every phase.
      {"the grid connection's maximum bounds the chargers under every sub-distribution",
       {Grid(Each(32)), SubDistribution("s1", "grid"), SubDistribution("s2", "grid"),
        StandardCharger("a1", "s1"), StandardCharger("a2", "s1"), StandardCharger("b1", "s2")},
       200, "{}",
       {{"a1", {10.66, 10.66, 10.66, 31.98}}, {"a2", {10.67, 10.67, 10.67, 32}}, {"b1", {10.67, 10.67, 10.67, 32}}}},
      // Both chargers put their L1 on the sub-distribution's phase 2 (8 A):
      // their minimums of 6 A do not both fit there, and the one that got it
      // is cut to 8 A on that phase, which its car then draws on all three.
      {"chargers count on the site phases they are wired to",
       {Grid(), SubDistribution("sub", "grid", {std::nullopt, 8, std::nullopt}),
        Node{.id = "r1", .parent = "sub", .min = Each(6), .max = Each(16), .requested = 48, .mapping = {2, 3, 1}},
        Node{.id = "r2", .parent = "sub", .min = Each(6), .max = Each(16), .requested = 48, .mapping = {2, 3, 1}}},
       96, "{}", {{"r1", {8, 8, 8, 24}}, {"r2", kZero}}},
      // A single-phase charger (L1 on site phase 3) takes its whole request on
      // its one phase, and its configured minima on the others do not count.
      {"a single-phase charger takes its request on the phase it is wired to",
       {Grid({std::nullopt, std::nullopt, 20}),
        Node{.id = "s", .parent = "grid", .min = Each(6), .max = Each(32), .requested = 16, .mapping = {3, 0, 0}}},
       96, "{}", {{"s", {16, 0, 0, 16}}}},
      // A minimum above a phase's maximum is cut to it instead of refusing the charger.
      {"a minimum above a phase's maximum is cut to the maximum",
       {Grid(), Node{.id = "m", .parent = "grid", .min = Each(6), .max = {16, 0, 0}, .requested = 48}}, 60, "{}",
       {{"m", {16, 0, 0, 16}}}},
      // A car charges with 6 A or more: three shares of 3.34 A per phase are
      // no current at all, so the first charger takes the 10.01 A alone.
      {"chargers without a minimum share no current below 6 A",
       {Grid(), SubDistribution("sub", "grid", Each(10.01)),
        Node{.id = "c1", .parent = "sub", .max = Each(16), .requested = 48},
        Node{.id = "c2", .parent = "sub", .max = Each(16), .requested = 48},
        Node{.id = "c3", .parent = "sub", .max = Each(16), .requested = 48}},
       200, "{}", {{"c1", {10.01, 10.01, 10.01, 30.03}}, {"c2", kZero}, {"c3", kZero}}},
      // B's minimum of 18 leaves 22, 11 each: A's 3.67 A per phase could
      // not charge its car, and B takes them.
      {"a charger the shares leave below 6 A gives its share to the others",
       {Grid(), noMinimum, StandardCharger("B")}, 40, "{}", {{"A", kZero}, {"B", {13.33, 13.33, 13.33, 40}}}},
      {"a charger its demand leaves below 6 A is lifted to it", {Grid(), twoMaxima}, 60, "{}",
       {{"A", {6, 6, 0, 12}}}},
      // Its car could draw at most 4 A on all phases: it gets nothing, and
      // its minimum is B's.
      {"a charger with a maximum below 6 A on a phase it charges on gets nothing",
       {Grid(Each(20)), lowPhase, StandardCharger("B")}, 60, "{}", {{"A", kZero}, {"B", {16, 16, 16, 48}}}},
      {"a charger that cannot be steered and has a minimum below 6 A gets nothing",
       {Grid(), fixedLow, StandardCharger("B")}, 30, "{}", {{"A", kZero}, {"B", {10, 10, 10, 30}}}},
      // A charger that takes no limits draws 10 A per phase behind a 3 × 32 A
      // sub-distribution: the two others share only the 22 A it leaves.
      {"an uncontrolled charger's draw counts at its sub-distribution",
       {Grid(), SubDistribution("sub", "grid", Each(32)),
        Node{.id = "post", .parent = "sub", .kind = Kind::Uncontrollable,
             .reading = Ac({10, 10, 10}, {2300, 2300, 2300})},
        StandardCharger("c1", "sub"), StandardCharger("c2", "sub")},
       200, "{}", {{"c1", {11, 11, 11, 33}}, {"c2", {11, 11, 11, 33}}, {"post", kZero}}},
      // Its one phase is wired to site phase 2, where it takes 10 of 16 A:
      // the charger's car draws the 6 A left there on all its phases.
      {"an uncontrolled draw counts on the site phase it is wired to",
       {Grid(), SubDistribution("sub", "grid", Each(16)),
        Node{.id = "post", .parent = "sub", .kind = Kind::Uncontrollable, .mapping = {2, 3, 1},
             .reading = Ac({10, 0, 0}, {2300, 0, 0})},
        StandardCharger("c1", "sub")},
       200, "{}", {{"c1", {6, 6, 6, 18}}, {"post", kZero}}},
      // 20.03 / 3 rounds up to 6.68 three times; one hundredth goes back,
      // from the first charger on a tie.
      {"rounding never lifts chargers above a maximum",
       {Grid(), SubDistribution("sub", "grid", Each(20.03)),
        Node{.id = "c1", .parent = "sub", .max = Each(16), .requested = 48},
        Node{.id = "c2", .parent = "sub", .max = Each(16), .requested = 48},
        Node{.id = "c3", .parent = "sub", .max = Each(16), .requested = 48}},
       200, "{}",
       {{"c1", {6.67, 6.67, 6.67, 20.01}}, {"c2", {6.68, 6.68, 6.68, 20.03}}, {"c3", {6.68, 6.68, 6.68, 20.03}}}},
  };
}

TEST(EqualDistribution, WorkedExamples) {
  const Strategy strategy;
  for (const Example& e : examples()) {
    SCOPED_TRACE(e.name);
    const auto graph = Build(e.nodes);
    const auto targets = strategy.Execute(*graph, e.grid, RawJson{e.params}, {});
    ASSERT_TRUE(targets.has_value()) << targets.error().message();
    ExpectTargets(*targets, e.want);
    EXPECT_TRUE(service::validateTargetState(*targets, *graph).has_value());
  }
}

TEST(EqualDistribution, Failures) {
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
      {"no grid current", *site, std::nullopt, "{}", "equal distribution strategy requires available grid current"},
      {"parameters that are not JSON", *site, 96, "{", "JSON unmarshal params: "},
      {"no parameters at all", *site, 96, "", "JSON unmarshal params: "},
      {"a priority that is not an integer", *site, 96, R"({"priorityDevices": {"A": "high"}})",
       "JSON unmarshal params: "},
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

TEST(EqualDistribution, GaugesShowTheBalanceAndTheAvailableCurrent) {
  const Strategy strategy;
  const auto graph = Build({Grid(),
                            {.id = "meter", .parent = "grid", .kind = Kind::None,
                             .reading = Ac({10, 10, 10}, {2300, 2300, 2300}), .mainMeter = true},
                            Producer("pv", {4, 4, 4}),
                            {.id = "A", .parent = "grid", .min = Each(6), .max = Each(16), .requested = 48,
                             .reading = Ac({6, 6, 6}, {1380, 1380, 1380})}});
  ASSERT_TRUE(strategy.Execute(*graph, 96, RawJson{"{}"}, {}).has_value());

  const std::string name = "strategy_state_equal_distribution";
  auto value = [&](const std::string& variable, const std::string& part) {
    return seriesValue(name, {{"variable", variable}, {"part", part}});
  };
  EXPECT_EQ(value("produced_other", "total"), 12);
  EXPECT_EQ(value("produced_green", "l1"), 0);
  EXPECT_EQ(value("consumed", "l3"), 6);
  EXPECT_EQ(value("consumed_other", "total"), 0);
  EXPECT_EQ(value("available", "total"), 84);
  EXPECT_EQ(value("available", "l2"), 28);
}

TEST(EqualDistribution, IsRegistered) {
  const Registry registry = MakeRegistry();
  EXPECT_NE(dynamic_cast<const Strategy*>(registry.Find("EQUAL_DISTRIBUTION")), nullptr);
}

// The virtual demo site at a sunny hour: 10.1 A of PV on each phase, more than
// the building draws on its phases 2 and 3, and amperfied-1 asking for just
// its minimum (a charger's demand right after a car plugs in). The grid
// connection's maximum holds the chargers' targets alone, whatever the PV
// gives back on the meter: amperfied-1 keeps its 6 A and chargepost-1 its
// maximum of 10 A, and the others share the rest.
TEST(EqualDistribution, TheDemoSiteInTheSunKeepsEveryMinimum) {
  auto charger = [](std::string id, std::string parent, PhaseMapping wiring, double max, double requested) {
    return Node{.id = std::move(id), .parent = std::move(parent), .min = Each(6), .max = Each(max),
                .requested = requested, .mapping = wiring};
  };
  const double pv = 10.1;
  const std::array<double, 3> building{11, 9, 7};
  std::array<double, 3> grid{};
  Powers powers;
  for (int x = 0; x < 3; ++x) {
    grid[x] = building[x] - pv;
    powers[x] = 230 * grid[x];
  }
  const auto site = Build({
      Grid(Each(63)),
      SubDistribution("garage-north", "grid", Each(32)),
      SubDistribution("garage-south", "grid", Each(40)),
      Node{.id = "main-meter", .parent = "grid", .kind = Kind::None,
           .reading = Ac({std::fabs(grid[0]), std::fabs(grid[1]), std::fabs(grid[2])}, powers), .mainMeter = true},
      Producer("roof-pv", {pv, pv, pv}, true),
      charger("alfen-1", "garage-north", {1, 2, 3}, 32, 48),
      charger("amperfied-1", "garage-north", {2, 3, 1}, 32, 18),
      charger("bender-1", "garage-north", {3, 1, 2}, 32, 96),
      charger("compleo-1", "garage-south", {1, 2, 3}, 32, 48),
      charger("chargepost-1", "garage-south", {2, 3, 1}, 10, 30),
      charger("hypercharger-1", "grid", {3, 1, 2}, 32, 96),
  });
  const auto targets = Strategy().Execute(*site, 189, RawJson{"{}"}, {});
  ASSERT_TRUE(targets.has_value()) << targets.error().message();
  const Want share{11.52, 11.52, 11.52, 34.56};
  ExpectTargets(*targets, {{"alfen-1", share},
                           {"amperfied-1", {6, 6, 6, 18}},
                           {"bender-1", share},
                           {"chargepost-1", {10, 10, 10, 30}},
                           {"compleo-1", share},
                           {"hypercharger-1", share}});
  EXPECT_TRUE(service::validateTargetState(*targets, *site).has_value());
}

// A distributing device that cannot be steered keeps its minimum and takes no
// rest; a negative configured minimum or maximum counts as zero, never as a
// negative target.
TEST(EqualDistribution, UncontrollableChargersAndNegativeLimits) {
  const Strategy strategy;
  Node fixed = StandardCharger("A");
  fixed.kind = Kind::Uncontrollable;
  Node negative = StandardCharger("B");
  negative.min = {-6, 6, 6};
  negative.max = {-1, 16, 16};
  const auto graph = Build({Grid(), fixed, negative});
  const auto targets = strategy.Execute(*graph, 60, RawJson{"{}"}, {});
  ASSERT_TRUE(targets.has_value());
  // B's minimum is 12 (0 + 6 + 6); its first phase may not take anything.
  ExpectTargets(*targets, {{"A", {6, 6, 6, 18}}, {"B", {0, 16, 16, 32}}});
}

}  // namespace
}  // namespace loadwarden::strategy::equaldistribution
