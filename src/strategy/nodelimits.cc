/*
 * Boils a device configuration down to a NodeLimits record: LimitsOf cleans the configured minima
 * and maxima, works out which phases draw current, and derives from these the floors that
 * CanReachFloor tests a demand against.
 */
#include "strategy/nodelimits.h"

#include <algorithm>

namespace loadwarden::strategy {

PhaseValues PhaseMinimums(const DeviceConfiguration& c) {
  auto at = [](const std::optional<double>& v) { return v && *v > 0 ? *v : 0.0; };
  return {at(c.MinCurrentPhase1), at(c.MinCurrentPhase2), at(c.MinCurrentPhase3)};
}

std::array<std::optional<double>, 3> PhaseMaximums(const DeviceConfiguration& c) {
  auto at = [](const std::optional<double>& v) -> std::optional<double> {
    if (!v) return std::nullopt;
    return *v > 0 ? *v : 0.0;
  };
  return {at(c.MaxCurrentPhase1), at(c.MaxCurrentPhase2), at(c.MaxCurrentPhase3)};
}

NodeLimits LimitsOf(const DeviceConfiguration& config) {
  NodeLimits limits{.ThreePhase = config.IsThreePhase()};
  const auto maxima = PhaseMaximums(config);
  const Phase wired[3] = {config.PhaseMapping.L1, config.PhaseMapping.L2, config.PhaseMapping.L3};
  bool anyWired = false;
  for (int x = 0; x < 3; ++x) anyWired = anyWired || (wired[x] >= 1 && wired[x] <= 3);
  const PhaseValues minima = PhaseMinimums(config);
  for (int x = 0; x < 3; ++x) {
    limits.HasMax[x] = maxima[x].has_value();
    limits.Max[x] = maxima[x].value_or(0);
    limits.Draws[x] = !anyWired || (wired[x] >= 1 && wired[x] <= 3);
    limits.DrawCount += limits.Draws[x] ? 1 : 0;
    limits.Site[x] = static_cast<uint8_t>(config.PhaseMapping.LoadedSitePhase(x + 1) - 1);
    // Min is capped by the maximum but Floor is not: on a phase that draws, a minimum of 10 under
    // a maximum of 8 gives Min 8 and Floor 10, which CanReachFloor then refuses.
    limits.Min[x] = !limits.Draws[x] ? 0.0 : limits.HasMax[x] ? std::min(minima[x], limits.Max[x]) : minima[x];
    limits.Floor[x] = limits.Draws[x] ? std::max(minima[x], kLeastChargingCurrent) : 0.0;
  }
  for (int x = 0; x < 3; ++x) {
    if (!limits.Charges(x)) continue;
    limits.ChargingFloor = std::max(limits.ChargingFloor, limits.Floor[x]);
    ++limits.ChargingCount;
  }
  return limits;
}

bool NodeLimits::CanReachFloor(double demand) const {
  for (int x = 0; x < 3; ++x) {
    if (Charges(x) && Max[x] < ChargingFloor - kNoise) return false;
  }
  // One current flows on all charging phases, so the highest floor counts for each: floors of 6, 6
  // and 8 need a demand of 24, not 20.
  return demand >= ChargingFloor * ChargingCount - kNoise;
}

}  // namespace loadwarden::strategy
