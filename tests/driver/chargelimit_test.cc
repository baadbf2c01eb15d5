/*
 * Checks the arithmetic that turns a target with a current for each phase into what a charger can
 * be told: separate currents, one current for all phases, or a power. The functions are called
 * directly with hand-made targets, without a driver or server. Throughout, a missing, unusable or
 * unwired phase must end as 0 and never as a higher limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/common/chargelimit/chargelimit.h"

namespace loadwarden::driver::chargelimit {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Leaves the total empty; a test that needs one sets it afterwards. By default all phases are
// wired and no voltage is measured.
TargetDeviceState target(std::optional<double> l1, std::optional<double> l2, std::optional<double> l3,
                         std::array<bool, 3> wired = {true, true, true}, std::optional<double> voltage = std::nullopt) {
  TargetDeviceState t{l1, l2, l3, std::nullopt};
  t.DrawsOn = wired;
  t.SupplyVoltage = voltage;
  return t;
}

// Less than 6 A becomes 0 and is not raised to 6, so 5.999 gives 0. From 6 A up a finite value
// passes unrounded.
TEST(ChargeLimit, ACurrentACarCannotChargeWithIsNothing) {
  struct Case {
    double amperes;
    double usable;
  };
  const Case cases[] = {{6, 6}, {5.999, 0}, {0, 0}, {-6, 0}, {16.5, 16.5}, {kNaN, 0}, {kInf, 0}, {-kInf, 0}};
  for (const auto& c : cases) EXPECT_EQ(Usable(c.amperes), c.usable) << c.amperes;
}

// The single current is the smallest among the wired phases, or 0 once one of them has no usable
// target: 16, 10, 16 gives 10, but 5.5, 16, 16 gives 0. NaN is tried in each position because a
// comparison with it is false, so a plain minimum could keep or lose it depending on the order.
TEST(ChargeLimit, EachPhaseGetsItsOwnTargetOrNothing) {
  struct Case {
    TargetDeviceState target;
    std::array<double, 3> perPhase;
    double one;
    int wired;
  };
  const Case cases[] = {
      {target(10, 12, 14), {10, 12, 14}, 10, 3},
      {target(16, 10, 16), {16, 10, 16}, 10, 3},
      {target(5.5, 16, 16), {0, 16, 16}, 0, 3},
      {target(16, std::nullopt, 16), {16, 0, 16}, 0, 3},
      // Not a number is no target, wherever it stands.
      {target(kNaN, 16, 16), {0, 16, 16}, 0, 3},
      {target(16, kNaN, 16), {16, 0, 16}, 0, 3},
      {target(16, 16, kNaN), {16, 16, 0}, 0, 3},
      // An unwired phase neither draws nor limits.
      {target(16, 3, 20, {true, false, true}), {16, 0, 20}, 16, 2},
      {target(kNaN, 10, 12, {false, true, true}), {0, 10, 12}, 10, 2},
      {target(32, 32, 32, {false, false, false}), {0, 0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PerPhase(c.target), c.perPhase) << c.target.ToString();
    EXPECT_EQ(OneCurrent(c.target), c.one) << c.target.ToString();
    EXPECT_EQ(WiredPhases(c.target), c.wired) << c.target.ToString();
  }
}

// Converting with a lower voltage than the car's gives it less current, never more.
TEST(ChargeLimit, APowerLimitIsConvertedWithTheLowestVoltageThatCanBeTrusted) {
  struct Case {
    std::optional<double> measured;
    double voltage;
  };
  // From 150 to 253 V the measured value is used as it is. A higher finite one is capped, 260 to
  // 253; a lower, missing or non-finite one is replaced by 207.
  const Case cases[] = {{std::nullopt, 207}, {220, 220}, {200, 200}, {150, 150}, {149, 207}, {0, 207},
                        {kNaN, 207},         {253, 253}, {260, 253}, {400, 253}, {kInf, 207}};
  for (const auto& c : cases) {
    const TargetDeviceState t = target(16, 16, 16, {true, true, true}, c.measured);
    EXPECT_EQ(ConversionVoltage(t), c.voltage) << c.measured.value_or(-1);
  }
  // 220 V * 32 A * 3 phases = 21120 W. Without a measurement 207 V applies: 207 * 10 * 1 = 2070 W.
  // An unusable current or a negative phase count gives 0.
  EXPECT_EQ(PowerFor(target(32, 32, 32, {true, true, true}, 220), 32, 3), 21120);
  EXPECT_EQ(PowerFor(target(10, 10, 10), 10, 1), 2070);
  EXPECT_EQ(PowerFor(target(5, 5, 5, {true, true, true}, 230), 5, 3), 0);
  EXPECT_EQ(PowerFor(target(16, 16, 16), 16, -1), 0);
}

TEST(ChargeLimit, WhatAChargerWasToldAddsUpToItsTotal) {
  EXPECT_EQ(OnWiredPhases(target(16, 16, 16), 16), (std::array<double, 3>{16, 16, 16}));
  // The third argument caps how many phases carry the current, counted from the first wired one:
  // with phase 1 unwired, the single phase is phase 2.
  EXPECT_EQ(OnWiredPhases(target(16, 16, 16), 16, 1), (std::array<double, 3>{16, 0, 0}));
  EXPECT_EQ(OnWiredPhases(target(16, 16, 16, {false, true, true}), 10, 1), (std::array<double, 3>{0, 10, 0}));
  EXPECT_EQ(OnWiredPhases(target(16, 16, 16, {true, false, true}), 10), (std::array<double, 3>{10, 0, 10}));

  TargetDeviceState t = target(10, 12, 14, {true, true, false}, 225);
  t.CurrentTotal = 36;
  // The total is worked out again from the currents told, 10 + 10 + 0 = 20, and the old 36 is
  // dropped. Wiring and voltage carry over unchanged.
  const TargetDeviceState told = Told(t, {10, 10, 0});
  EXPECT_EQ(told.CurrentPhase1, 10);
  EXPECT_EQ(told.CurrentPhase2, 10);
  EXPECT_EQ(told.CurrentPhase3, 0);
  EXPECT_EQ(told.CurrentTotal, 20);
  EXPECT_EQ(told.DrawsOn, t.DrawsOn);
  EXPECT_EQ(told.SupplyVoltage, 225);
}

}  // namespace
}  // namespace loadwarden::driver::chargelimit
