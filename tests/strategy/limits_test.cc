#include "strategy/limits.h"

#include <algorithm>
#include <limits>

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
  const Current c{6.6666666, 2.225, 2.2249999, 2.2166667};
  auto currentOf = [&](const Device& d) -> const Current* { return d.ID == "c" ? &c : nullptr; };

  const TargetStates nearest = ToTargets(*graph, currentOf, Rounding::Nearest);
  ExpectTargets(nearest, {{"c", {2.23, 2.22, 2.22, 6.67}}});
  const TargetStates down = ToTargets(*graph, currentOf, Rounding::Down);
  ExpectTargets(down, {{"c", {2.22, 2.22, 2.21, 6.66}}});
}

// The control cycle adds 0.1 and 0.2 to 0.30000000000000004: that meets a
// maximum of 0.3, floating-point noise and all.
TEST(ToTargets, SumsThatMeetAMaximumPassTheCyclesValidation) {
  const auto graph = Build({Grid({0.3, std::nullopt, std::nullopt}), Node{.id = "a", .parent = "grid"},
                            Node{.id = "b", .parent = "grid"}});
  const Current a{0.1, 0.1, 0, 0}, b{0.2, 0.2, 0, 0};
  auto currentOf = [&](const Device& d) -> const Current* { return d.ID == "a" ? &a : d.ID == "b" ? &b : nullptr; };
  const TargetStates targets = ToTargets(*graph, currentOf, Rounding::Down);
  EXPECT_TRUE(service::validateTargetState(targets, *graph).has_value());
  ExpectTargets(targets, {{"a", {0.1, 0, 0, 0.1}}, {"b", {0.2, 0, 0, 0.2}}});
}

// Rounding up two chargers wired with their L1 on site phase 3 would put
// 10.02 A on a sub-distribution's phase 3 of 10.01 A; the one rounding raised
// most gives a hundredth back on that phase, and nothing on the others.
TEST(ToTargets, RoundingHoldsOnTheSitePhasesDevicesAreWiredTo) {
  const auto graph = Build({Grid(), SubDistribution("sub", "grid", {std::nullopt, std::nullopt, 10.01}),
                            Node{.id = "a", .parent = "sub", .mapping = {3, 1, 2}},
                            Node{.id = "b", .parent = "sub", .mapping = {3, 1, 2}}});
  const Current a{15.006, 5.006, 5, 5}, b{15.007, 5.007, 5, 5};
  auto currentOf = [&](const Device& d) -> const Current* { return d.ID == "a" ? &a : d.ID == "b" ? &b : nullptr; };
  const TargetStates targets = ToTargets(*graph, currentOf, Rounding::Nearest);
  ExpectTargets(targets, {{"a", {5, 5, 5, 15}}, {"b", {5.01, 5, 5, 15.01}}});
  EXPECT_TRUE(service::validateTargetState(targets, *graph).has_value());
}

// Rounding up a device to its own maximum of 10.337 would give 10.34.
TEST(ToTargets, NeverAboveTheDevicesOwnMaximum) {
  const auto graph = Build({Grid(), Node{.id = "c", .parent = "grid", .max = Each(10.337)}});
  const Current c{31.011, 10.337, 10.337, 10.337};
  auto currentOf = [&](const Device& d) -> const Current* { return d.ID == "c" ? &c : nullptr; };
  ExpectTargets(ToTargets(*graph, currentOf, Rounding::Nearest), {{"c", {10.33, 10.33, 10.33, 30.99}}});
}

}  // namespace
}  // namespace loadwarden::strategy
