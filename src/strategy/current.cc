/*
 * Turns a meter reading into signed phase currents that can be added, subtracted, moved onto site
 * phases and rounded. Every step returns a new value, and no state is shared.
 */
#include "strategy/current.h"

#include <cmath>

namespace loadwarden::strategy {

Current operator+(const Current& a, const Current& b) {
  return {a.Total + b.Total, a.L1 + b.L1, a.L2 + b.L2, a.L3 + b.L3};
}

Current operator-(const Current& a, const Current& b) {
  return {a.Total - b.Total, a.L1 - b.L1, a.L2 - b.L2, a.L3 - b.L3};
}

Current ToDirectionalCurrent(const PowerReading& reading) {
  // DC counts only with a power and a non-zero current; otherwise AC decides, and without AC the
  // result is all zeros. At -3000 W and 9 A, each phase gets -3 A.
  if (const auto& dc = reading.DC; dc && dc->Power && dc->Current && *dc->Current != 0) {
    const double sign = *dc->Power < 0 ? -1 : 1;
    const double third = *dc->Current / 3;
    return {sign * *dc->Current, sign * third, sign * third, sign * third};
  }
  if (!reading.AC) return {};

  const ThreePhasePower& power = reading.AC->Power;
  auto signOf = [](const std::optional<double>& p) { return p && *p < 0 ? -1.0 : 1.0; };
  double s1, s2, s3;
  // Phases keep their own signs only when all three powers are known; otherwise all take the
  // total's, and a missing total counts as drawing.
  if (power.L1 && power.L2 && power.L3) {
    s1 = signOf(power.L1), s2 = signOf(power.L2), s3 = signOf(power.L3);
  } else {
    s1 = s2 = s3 = signOf(power.Total);
  }
  // A valid reading has all three phase currents; a missing one counts as no current.
  const ThreePhaseCurrent& current = reading.AC->Current;
  Current d;
  d.L1 = s1 * current.L1.value_or(0);
  d.L2 = s2 * current.L2.value_or(0);
  d.L3 = s3 * current.L3.value_or(0);
  // Summed with signs, so feeding phases offset drawing ones: 5, 5 and -4 A give 6.
  d.Total = d.L1 + d.L2 + d.L3;
  return d;
}

namespace {

void addToSitePhase(Current& site, Phase phase, double value) {
  switch (phase) {
    case 1: site.L1 += value; break;
    case 2: site.L2 += value; break;
    case 3: site.L3 += value; break;
    default: break;  // not connected
  }
}

}  // namespace

Current AddCurrentWithMapping(const Current& current, Current base, const PhaseMapping& mapping) {
  addToSitePhase(base, mapping.L1, current.L1);
  addToSitePhase(base, mapping.L2, current.L2);
  addToSitePhase(base, mapping.L3, current.L3);
  base.Total += current.L1 + current.L2 + current.L3;
  return base;
}

namespace {

template <class F>
Current toHundredths(const Current& c, F integral) {
  // Total is rounded by itself and may differ from the phases' sum: 3.333 three times with Total
  // 9.999 rounds to 3.33 each and 10.
  auto f = [&](double v) { return integral(v * 100) / 100; };
  return {f(c.Total), f(c.L1), f(c.L2), f(c.L3)};
}

}  // namespace

Current RoundCurrent(const Current& current) {
  return toHundredths(current, [](double v) { return std::round(v); });
}

Current FloorCurrent(const Current& current) {
  return toHundredths(current, [](double v) { return std::floor(v); });
}

}  // namespace loadwarden::strategy
