#include <gtest/gtest.h>

#include "strategy/current.h"
#include "strategy/testsite.h"

namespace loadwarden::strategy {
namespace {

using testing::Ac;
using testing::Dc;

TEST(ToDirectionalCurrent, SignFollowsPower) {
  const struct {
    const char* name;
    PowerReading reading;
    Current want;
  } cases[] = {
      {"drawing", Ac({10, 10, 10}, {2300, 2300, 2300}), {30, 10, 10, 10}},
      {"sign per phase", Ac({5, 3, 5}, {-1150, 690, -1150}), {-7, -5, 3, -5}},
      {"incomplete phase powers: total decides", Ac({4, 4, 4}, {-920, std::nullopt, std::nullopt}, -2760),
       {-12, -4, -4, -4}},
      {"no powers but a positive total", Ac({2, 2, 2}, {}, 1380), {6, 2, 2, 2}},
      {"DC battery discharging", Dc(9, -2000), {-9, -3, -3, -3}},
      {"DC battery charging", Dc(9, 2000), {9, 3, 3, 3}},
      {"DC without power", Dc(9, std::nullopt), {}},
      {"DC at zero current", Dc(0, -2000), {}},
      {"neither part", PowerReading{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToDirectionalCurrent(c.reading), c.want) << c.name;
}

TEST(AddCurrentWithMapping, MovesDevicePhasesOntoSitePhases) {
  const struct {
    const char* name;
    Current current, base;
    PhaseMapping mapping;
    Current want;
  } cases[] = {
      // The device's own Total is never read; the total is the sum of its phases.
      {"rotated wiring", {999, 10, 0, 0}, {}, {2, 3, 1}, {10, 0, 10, 0}},
      {"two unconnected phases still count in the total", {0, 6, 6, 6}, {}, {1, 0, 0}, {18, 6, 0, 0}},
      {"accumulates onto the base", {0, 1, 2, 3}, {1, 1, 1, 1}, {1, 2, 3}, {7, 2, 3, 4}},
      {"values outside 1..3 are not connected", {0, 1, 2, 3}, {}, {4, -1, 3}, {6, 0, 0, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(AddCurrentWithMapping(c.current, c.base, c.mapping), c.want) << c.name;
}

TEST(RoundCurrent, TwoDecimalsOnEveryField) {
  const struct {
    double in, rounded, floored;
  } cases[] = {
      {0.125, 0.13, 0.12},
      {-0.005, -0.01, -0.01},
      {1.005, 1, 1},  // 1.005 * 100 is 100.49999999999999 in binary
      {2.349, 2.35, 2.34},
      {-0.001, 0, -0.01},
      {15.999, 16, 15.99},
      {-7.5, -7.5, -7.5},
  };
  for (const auto& c : cases) {
    const Current in{c.in, c.in, c.in, c.in};
    EXPECT_EQ(RoundCurrent(in), (Current{c.rounded, c.rounded, c.rounded, c.rounded})) << c.in;
    EXPECT_EQ(FloorCurrent(in), (Current{c.floored, c.floored, c.floored, c.floored})) << c.in;
  }
}

}  // namespace
}  // namespace loadwarden::strategy
