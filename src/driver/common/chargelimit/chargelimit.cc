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
  bool any = false;
  double smallest = 0;
  for (int x = 0; x < 3; ++x) {
    if (!target.DrawsOn[x]) continue;
    const double v = phases[x].value_or(0);
    smallest = any ? std::min(smallest, v) : v;
    any = true;
  }
  return Usable(smallest);
}

int WiredPhases(const TargetDeviceState& target) {
  return static_cast<int>(std::ranges::count(target.DrawsOn, true));
}

double ConversionVoltage(const TargetDeviceState& target) {
  if (target.SupplyVoltage && std::isfinite(*target.SupplyVoltage) && *target.SupplyVoltage >= kLowestPlausibleVoltage) {
    return *target.SupplyVoltage;
  }
  return kLowestVoltage;
}

double PowerFor(const TargetDeviceState& target, double amperes, int phases) {
  return ConversionVoltage(target) * Usable(amperes) * std::max(phases, 0);
}

}  // namespace loadwarden::driver::chargelimit
