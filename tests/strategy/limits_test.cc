#include "strategy/limits.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/service.h"
#include "strategy/examplesite.h"

namespace loadwarden::strategy {
namespace {

using namespace testing;

constexpr double kUnlimited = std::numeric_limits<double>::infinity();

TEST(FillLevel, SmallWantsAreMetAndLargeOnesCutEqually) {
  const struct {
    std::vector<double> wants;
    double room;
    double level;
  } cases[] = {
      {{2, 3}, 5, kUnlimited},  // everything fits
      {{2, 3}, 10, kUnlimited},
      {{10, 10}, 4, 2},
      {{1, 10, 10}, 5, 2},  // 1 in full, the other two 2 each
      {{4, 4, 4}, 0, 0},
      {{4, 4}, -3, 0},  // no room at all
      {{}, 0, kUnlimited},
  };
  for (const auto& c : cases) EXPECT_EQ(FillLevel(c.wants, c.room), c.level) << c.room;
}

// grid (no maxima) ─ outer (20 A per phase) ─ inner (phase 1: 8 A) ─ chargers
TEST(Headroom, EveryAncestorUpToTheRootCounts) {
  const auto graph = Build({Grid(), SubDistribution("outer", "grid", Each(20)),
                            SubDistribution("inner", "outer", {8, std::nullopt, std::nullopt}),
                            StandardCharger("c", "inner")});
  const auto index = IndexOf(*graph);
  const size_t grid = index->Find(*graph->GetDevice("grid"));
  const size_t outer = index->Find(*graph->GetDevice("outer"));
  const size_t inner = index->Find(*graph->GetDevice("inner"));
  Headroom headroom(*index);

  EXPECT_EQ(headroom.Room(grid), (PhaseValues{kUnlimited, kUnlimited, kUnlimited}));
  EXPECT_EQ(headroom.Room(inner), (PhaseValues{8, 20, 20}));

  headroom.Use(inner, {6, 6, 6});
  EXPECT_EQ(headroom.Room(inner), (PhaseValues{2, 14, 14}));
  EXPECT_EQ(headroom.Room(outer), (PhaseValues{14, 14, 14}));

  headroom.Use(outer, {10, 10, 10});  // beyond inner's phase 1: never negative
  EXPECT_EQ(headroom.Room(inner), (PhaseValues{2, 4, 4}));
  headroom.Use(outer, {10, 0, 0});
  EXPECT_EQ(headroom.Room(inner), (PhaseValues{0, 4, 4}));
}

// The rises of one pass under nested fuses: each fuse cuts what the devices
// below it add to one level, the deeper fuse first, and only on the site
// phases it carries.
//
// grid (phase 2: 20 A) ─ sub (phase 2: 8 A) ─ a (L1 on site phase 2), b (plain)
//                      └ c (L1 on site phase 2)
TEST(Headroom, SettleCutsRisesToALevelUnderEveryFuse) {
  const auto graph =
      Build({Grid({std::nullopt, 20, std::nullopt}), SubDistribution("sub", "grid", {std::nullopt, 8, std::nullopt}),
             Node{.id = "a", .parent = "sub", .max = Each(32), .mapping = {2, 3, 1}},
             Node{.id = "b", .parent = "sub", .max = Each(32)},
             Node{.id = "c", .parent = "grid", .max = Each(32), .mapping = {2, 3, 1}}});
  const auto index = IndexOf(*graph);
  auto stepOf = [&](const std::string& id) {
    const size_t p = index->Find(*graph->GetDevice(id));
    return static_cast<size_t>(std::ranges::find(index->Tree().Node, p) - index->Tree().Node.begin());
  };
  auto move = [&](const std::string& id, PhaseValues next) {
    return Move{.position = index->Find(*graph->GetDevice(id)), .step = stepOf(id), .next = next};
  };
  Headroom headroom(*index);
  // a puts 10 on site phase 2 through its L1, b 10 through its L2; sub lets
  // 8 through, 4 each. c's 16 on site phase 2 then meet the grid's 20 with
  // the 8 below sub: 12 left for c.
  std::vector<Move> moves{move("a", {10, 1, 1}), move("b", {1, 10, 1}), move("c", {16, 0, 0})};
  std::ranges::sort(moves, std::less<>(), &Move::step);
  headroom.Settle(moves);
  auto next = [&](const std::string& id) {
    return std::ranges::find(moves, stepOf(id), &Move::step)->next;
  };
  auto hit = [&](const std::string& id) { return std::ranges::find(moves, stepOf(id), &Move::step)->hit; };
  EXPECT_EQ(next("a"), (PhaseValues{4, 1, 1}));
  EXPECT_EQ(next("b"), (PhaseValues{1, 4, 1}));
  EXPECT_EQ(next("c"), (PhaseValues{12, 0, 0}));
  EXPECT_EQ(hit("a"), (std::array<bool, 3>{true, false, false}));
  EXPECT_EQ(hit("b"), (std::array<bool, 3>{false, true, false}));
  EXPECT_EQ(hit("c"), (std::array<bool, 3>{true, false, false}));
  // What they took is used: nothing is left on site phase 2.
  EXPECT_EQ(headroom.Room(index->Find(*graph->GetDevice("sub")))[1], 0);
}

TEST(ToTargets, RoundsAsTheStrategyRounds) {
  const auto graph = Build({Grid(), Node{.id = "c", .parent = "grid"}});
  const Current c{18.6666666, 6.225, 6.2249999, 6.2166667};
  auto currentOf = [&](const Device& d) -> const Current* { return d.ID == "c" ? &c : nullptr; };

  const TargetStates nearest = ToTargets(*graph, currentOf, Rounding::Nearest);
  ExpectTargets(nearest, {{"c", {6.23, 6.22, 6.22, 18.67}}});
  const TargetStates down = ToTargets(*graph, currentOf, Rounding::Down);
  ExpectTargets(down, {{"c", {6.22, 6.22, 6.21, 18.66}}});
}

// The control cycle adds 6.7 and 6.9 to 13.600000000000001: that meets a
// maximum of 13.6, floating-point noise and all.
TEST(ToTargets, SumsThatMeetAMaximumPassTheCyclesValidation) {
  const auto graph = Build({Grid({13.6, std::nullopt, std::nullopt}), Node{.id = "a", .parent = "grid"},
                            Node{.id = "b", .parent = "grid"}});
  const Current a{6.7, 6.7, 0, 0}, b{6.9, 6.9, 0, 0};
  auto currentOf = [&](const Device& d) -> const Current* { return d.ID == "a" ? &a : d.ID == "b" ? &b : nullptr; };
  const TargetStates targets = ToTargets(*graph, currentOf, Rounding::Down);
  EXPECT_TRUE(service::validateTargetState(targets, *graph).has_value());
  ExpectTargets(targets, {{"a", {6.7, 0, 0, 6.7}}, {"b", {6.9, 0, 0, 6.9}}});
}

// Rounding up two chargers wired with their L1 on site phase 3 would put
// 12.02 A on a sub-distribution's phase 3 of 12.01 A; the one rounding raised
// most gives a hundredth back on that phase, and nothing on the others.
TEST(ToTargets, RoundingHoldsOnTheSitePhasesDevicesAreWiredTo) {
  const auto graph = Build({Grid(), SubDistribution("sub", "grid", {std::nullopt, std::nullopt, 12.01}),
                            Node{.id = "a", .parent = "sub", .mapping = {3, 1, 2}},
                            Node{.id = "b", .parent = "sub", .mapping = {3, 1, 2}}});
  const Current a{18.006, 6.006, 6, 6}, b{18.007, 6.007, 6, 6};
  auto currentOf = [&](const Device& d) -> const Current* { return d.ID == "a" ? &a : d.ID == "b" ? &b : nullptr; };
  const TargetStates targets = ToTargets(*graph, currentOf, Rounding::Nearest);
  ExpectTargets(targets, {{"a", {6, 6, 6, 18}}, {"b", {6.01, 6, 6, 18.01}}});
  EXPECT_TRUE(service::validateTargetState(targets, *graph).has_value());
}

// Rounding up a device to its own maximum of 10.337 would give 10.34.
TEST(ToTargets, NeverAboveTheDevicesOwnMaximum) {
  const auto graph = Build({Grid(), Node{.id = "c", .parent = "grid", .max = Each(10.337)}});
  const Current c{31.011, 10.337, 10.337, 10.337};
  auto currentOf = [&](const Device& d) -> const Current* { return d.ID == "c" ? &c : nullptr; };
  ExpectTargets(ToTargets(*graph, currentOf, Rounding::Nearest), {{"c", {10.33, 10.33, 10.33, 30.99}}});
}

// A car charges with 6 A or more, and with no less than its charger's
// configured minimum; it draws one current on all the phases it charges on
// (those with a maximum above 0). Every charger's target reaches that floor
// on them, or is 0 on every phase.
TEST(ToTargets, EveryChargerReachesItsFloorOrGetsNothing) {
  const struct {
    std::string name;
    std::vector<Node> nodes;  // below the grid connection
    std::map<std::string, Current> currents;
    Rounding rounding;
    Wants want;
  } cases[] = {
      // Rounding up lifts both to 12.01 A on a fuse of 12 A. a, rounded up
      // most, is at its floor: b gives the hundredth back.
      {"a phase at its floor gives nothing back",
       {SubDistribution("sub", "grid", Each(12)), StandardCharger("a", "sub"), StandardCharger("b", "sub")},
       {{"a", {18, 5.996, 5.996, 5.996}}, {"b", {18.021, 6.007, 6.007, 6.007}}},
       Rounding::Nearest,
       {{"a", {6, 6, 6, 18}}, {"b", {6, 6, 6, 18}}}},
      // Nobody can give back a hundredth without falling below 6 A: the last
      // in the tree gives everything.
      {"the last charger gives way when nothing else fits",
       {SubDistribution("sub", "grid", Each(11.99)), StandardCharger("a", "sub"), StandardCharger("b", "sub")},
       {{"a", {18, 6, 6, 6}}, {"b", {18, 6, 6, 6}}},
       Rounding::Nearest,
       {{"a", {6, 6, 6, 18}}, {"b", {0, 0, 0, 0}}}},
      {"a charger without a minimum below 6 A gets nothing",
       {Node{.id = "c", .parent = "grid", .max = Each(16)}},
       {{"c", {12, 4, 4, 4}}},
       Rounding::Nearest,
       {{"c", {0, 0, 0, 0}}}},
      // Its car draws 7.5 A on all three phases: less than the 8 A its
      // charger asks for on phase 2.
      {"a minimum above 6 A on one phase holds for all it charges on",
       {Node{.id = "c", .parent = "grid", .min = {6, 8, 6}, .max = Each(16)}},
       {{"c", {25.5, 9, 7.5, 9}}},
       Rounding::Nearest,
       {{"c", {0, 0, 0, 0}}}},
      // Phases 2 and 3 have no maximum: the car does not charge on them,
      // and they keep a current only where it reaches their floor.
      {"a phase it does not charge on keeps only what reaches its floor",
       {Node{.id = "c", .parent = "grid", .min = {6, 4, 8}, .max = {16, std::nullopt, std::nullopt}}},
       {{"c", {20, 8, 4, 8}}},
       Rounding::Nearest,
       {{"c", {8, 0, 8, 16}}}},
      {"rounded down, 6 A left a trifle below by arithmetic is 6 A",
       {StandardCharger("c")},
       {{"c", {18, 6 - 1e-12, 6 - 1e-12, 6 - 1e-12}}},
       Rounding::Down,
       {{"c", {6, 6, 6, 18}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Node> nodes{Grid()};
    nodes.insert(nodes.end(), c.nodes.begin(), c.nodes.end());
    const auto graph = Build(nodes);
    auto currentOf = [&](const Device& d) -> const Current* {
      const auto it = c.currents.find(d.ID);
      return it == c.currents.end() ? nullptr : &it->second;
    };
    const TargetStates targets = ToTargets(*graph, currentOf, c.rounding);
    ExpectTargets(targets, c.want);
    EXPECT_TRUE(service::validateTargetState(targets, *graph).has_value());
  }
}

// The floor of each phase and of the phases a car charges on, and whether a
// charger can ever reach it.
TEST(NodeLimits, Floors) {
  const struct {
    std::string name;
    Node node;
    PhaseValues floor;
    double chargingFloor;
    int charging;
    double demand;
    bool reachable;
  } cases[] = {
      {"no minimum", Node{.max = Each(16)}, {6, 6, 6}, 6, 3, 18, true},
      {"a minimum below 6 A", Node{.min = Each(4), .max = Each(16)}, {6, 6, 6}, 6, 3, 18, true},
      {"a negative minimum", Node{.min = {-6, 6, 6}, .max = Each(16)}, {6, 6, 6}, 6, 3, 18, true},
      {"a minimum above 6 A on one phase", Node{.min = {6, 8, 6}, .max = Each(16)}, {6, 8, 6}, 8, 3, 24, true},
      {"a demand below the floor on all phases", Node{.max = Each(16)}, {6, 6, 6}, 6, 3, 17.9, false},
      {"a maximum below the floor", Node{.max = {16, 16, 4}}, {6, 6, 6}, 6, 3, 48, false},
      {"single-phase", Node{.min = Each(6), .max = Each(16), .mapping = {3, 0, 0}}, {6, 0, 0}, 6, 1, 6, true},
      // The car does not charge on a phase without a maximum (or with 0).
      {"maxima on two phases", Node{.min = {6, 6, 10}, .max = {16, 16, std::nullopt}}, {6, 6, 10}, 6, 2, 12,
       true},
      {"a phase with a maximum of 0", Node{.max = {16, 0, 16}}, {6, 6, 6}, 6, 2, 12, true},
      {"no maxima", Node{.min = Each(6)}, {6, 6, 6}, 0, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeLimits limits = LimitsOf(ConfigOf(c.node));
    EXPECT_EQ(limits.Floor, c.floor);
    EXPECT_EQ(limits.ChargingFloor, c.chargingFloor);
    EXPECT_EQ(limits.ChargingCount, c.charging);
    EXPECT_EQ(limits.CanReachFloor(c.demand), c.reachable);
  }
}

}  // namespace
}  // namespace loadwarden::strategy
