#include "driver/common/chargelimit/chargelimit.h"

#include <algorithm>
#include <cmath>

namespace loadwarden::driver::chargelimit {

double Usable(double amperes) { return amperes >= kMinimumCurrent && std::isfinite(amperes) ? amperes : 0.0; }

std::array<double, 3> PerPhase(const TargetDeviceState& target) {
  const std::optional<double> phases[3] = {target.CurrentPhase1, target.CurrentPhase2, target.CurrentPhase3};
  std::array<double, 3> limits{};
  for (int x = 0; x < 3; ++x) limits[x] = target.DrawsOn[x] ? Usable(phases[x].value_or(0)) : 0.0;
  return limits;
}

double OneCurrent(const TargetDeviceState& target) {
  const std::optional<double> phases[3] = {target.CurrentPhase1, target.CurrentPhase2, target.CurrentPhase3};
  // Each phase made usable first: a NaN compares false with everything, and
  // would otherwise drop out of the minimum or become it, by its position.
  // Usable keeps the order of the others, so the smallest of them is the
  // smallest target made usable.
  bool any = false;
  double smallest = 0;
  for (int x = 0; x < 3; ++x) {
    if (!target.DrawsOn[x]) continue;
    const double v = Usable(phases[x].value_or(0));
    smallest = any ? std::min(smallest, v) : v;
    any = true;
  }
  return smallest;
}

int WiredPhases(const TargetDeviceState& target) {
  return static_cast<int>(std::ranges::count(target.DrawsOn, true));
}

double ConversionVoltage(const TargetDeviceState& target) {
  if (target.SupplyVoltage && std::isfinite(*target.SupplyVoltage) && *target.SupplyVoltage >= kLowestPlausibleVoltage) {
    return std::min(*target.SupplyVoltage, kHighestVoltage);
  }
  return kLowestVoltage;
}

double PowerFor(const TargetDeviceState& target, double amperes, int phases) {
  return ConversionVoltage(target) * Usable(amperes) * std::max(phases, 0);
}

std::array<double, 3> OnWiredPhases(const TargetDeviceState& target, double amperes, int phases) {
  std::array<double, 3> allowed{};
  for (int x = 0; x < 3 && phases > 0; ++x) {
    if (!target.DrawsOn[x]) continue;
    allowed[x] = amperes;
    --phases;
  }
  return allowed;
}

TargetDeviceState Told(const TargetDeviceState& target, const std::array<double, 3>& allowed) {
  TargetDeviceState told = target;
  told.CurrentPhase1 = allowed[0];
  told.CurrentPhase2 = allowed[1];
  told.CurrentPhase3 = allowed[2];
  told.CurrentTotal = allowed[0] + allowed[1] + allowed[2];
  return told;
}

}  // namespace loadwarden::driver::chargelimit
