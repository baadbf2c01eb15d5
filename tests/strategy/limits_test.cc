#include "strategy/limits.h"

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
  const Device& grid = *graph->GetDevice("grid");
  const Device& outer = *graph->GetDevice("outer");
  const Device& inner = *graph->GetDevice("inner");
  Headroom headroom(graph->Root());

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

TEST(ToTargets, RoundsAsTheStrategyRounds) {
  const auto graph = Build({Grid(), Node{.id = "c", .parent = "grid"}});
  const Current c{6.6666666, 2.225, 2.2249999, 2.2166667};
  auto currentOf = [&](const Device& d) -> const Current* { return d.ID == "c" ? &c : nullptr; };

  const TargetStates nearest = ToTargets(*graph, currentOf, Rounding::Nearest);
  ExpectTargets(nearest, {{"c", {2.23, 2.22, 2.22, 6.67}}});
  const TargetStates down = ToTargets(*graph, currentOf, Rounding::Down);
  ExpectTargets(down, {{"c", {2.22, 2.22, 2.21, 6.66}}});
}

// The control cycle adds 0.1 and 0.2 to 0.30000000000000004, which exceeds a
// maximum of 0.3: one hundredth goes back so that the sum passes.
TEST(ToTargets, SumsPassTheCyclesValidationExactly) {
  const auto graph = Build({Grid({0.3, std::nullopt, std::nullopt}), Node{.id = "a", .parent = "grid"},
                            Node{.id = "b", .parent = "grid"}});
  const Current a{0.1, 0.1, 0, 0}, b{0.2, 0.2, 0, 0};
  auto currentOf = [&](const Device& d) -> const Current* { return d.ID == "a" ? &a : d.ID == "b" ? &b : nullptr; };
  const TargetStates targets = ToTargets(*graph, currentOf, Rounding::Down);
  EXPECT_TRUE(service::validateTargetState(targets, *graph).has_value());
  EXPECT_DOUBLE_EQ(*targets.at("a").CurrentPhase1 + *targets.at("b").CurrentPhase1, 0.29);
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
