#include "strategy/nodelimits.h"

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
  NodeLimits limits{.Min = PhaseMinimums(config), .ThreePhase = config.IsThreePhase()};
  const auto maxima = PhaseMaximums(config);
  for (int x = 0; x < 3; ++x) {
    limits.HasMax[x] = maxima[x].has_value();
    limits.Max[x] = maxima[x].value_or(0);
  }
  return limits;
}

}  // namespace loadwarden::strategy
