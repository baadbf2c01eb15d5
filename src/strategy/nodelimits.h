// What the distributions read of a node's configuration: its minimum and
// maximum on each phase and whether all three phases are connected.
#pragma once

#include <array>
#include <optional>

#include "core/records.h"

namespace loadwarden::strategy {

// Amperes on a device's phases 1, 2 and 3.
using PhaseValues = std::array<double, 3>;

// The configured minimum of each phase; absent counts 0, and so does a
// negative one: a target below zero has no meaning for a charger.
PhaseValues PhaseMinimums(const DeviceConfiguration& config);

// The configured maximum of each phase; absent means no limit, a negative one
// counts 0.
std::array<std::optional<double>, 3> PhaseMaximums(const DeviceConfiguration& config);

// PhaseMinimums, PhaseMaximums and IsThreePhase of one node in a small
// record. A cycle reads them in several steps; the configurations of
// thousands of chargers lie all over the heap, and reading each anew in
// every step would miss the cache every time.
struct NodeLimits {
  PhaseValues Min{};
  PhaseValues Max{};             // where HasMax
  std::array<bool, 3> HasMax{};  // false: no limit on the phase
  bool ThreePhase = false;

  bool AnyMax() const { return HasMax[0] || HasMax[1] || HasMax[2]; }
  std::optional<double> Maximum(int phase) const {
    return HasMax[phase] ? std::optional<double>(Max[phase]) : std::nullopt;
  }
  // The maximum of the phase, 0 where there is none.
  double MaximumOrZero(int phase) const { return HasMax[phase] ? Max[phase] : 0.0; }
};

NodeLimits LimitsOf(const DeviceConfiguration& config);

}  // namespace loadwarden::strategy
