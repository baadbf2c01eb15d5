// What the configured minima and maxima of the tree allow the devices a
// strategy hands current to, and how a strategy's currents become targets
// without a rounding step pushing anything over a maximum.
//
// A node's MaxCurrentPhase1-3 bound everything that flows through it, so the
// targets of all devices below a node count against its maxima, not only the
// targets of its direct children: chargers often hang under sub-distributions
// (breakers) that take no target themselves, and a limit two levels up must
// hold as well. The control cycle checks the direct children of every node,
// phase by phase in each device's own phase terms (no phase mapping); keeping
// the stronger rule in the same terms means that check always passes.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/graph.h"
#include "core/records.h"
#include "metrics/gauges.h"
#include "strategy/current.h"
#include "strategy/graphdata.h"
#include "strategy/nodelimits.h"
#include "strategy/strategy.h"

namespace loadwarden::strategy {

// The current of every phase of a device's target as a strategy builds it.
inline PhaseValues Phases(const Current& c) { return {c.L1, c.L2, c.L3}; }

// For the strategy gauges.
inline metrics::CurrentValues ToCurrentValues(const Current& c) { return {c.Total, c.L1, c.L2, c.L3}; }

// How far floating-point noise may leave a sum of currents above a limit it
// meets exactly (16 - 10/3 - 10/3 - 10/3 need not come out as 6): a minimum
// that exceeds the room by no more than this fits.
inline constexpr double kNoise = 1e-9;

// What raising a charger from `now` to its minimum `minimum` adds on each
// phase, when the minimum fits both the charger's own maxima and the room the
// nodes above it have left; nothing when it does not (such a target is one the
// site cannot carry).
std::optional<PhaseValues> MinimumIncrease(const NodeLimits& limits, const PhaseValues& minimum,
                                           const PhaseValues& now, const PhaseValues& room);

// What the maxima of the tree still leave for the devices of one cycle.
// Every device that gets a target is a child of some node; whatever it is
// given counts against that node and each of the node's ancestors up to the
// root.
class Headroom {
 public:
  // root: the node the strategy distributes from; nothing above it counts.
  explicit Headroom(const Device* root) : root_(root) {}

  // What the children of parent may still add on each phase, all together:
  // the smallest remainder among parent and its ancestors; +infinity on a
  // phase where none of them has a maximum. Never negative.
  PhaseValues Room(const Device& parent) const;

  // Records that the children of parent now draw delta more (or, negative,
  // less) on each phase.
  void Use(const Device& parent, const PhaseValues& delta);

 private:
  const Device* root_;
  std::unordered_map<const Device*, PhaseValues> used_;
};

// How much each of several claimants may add when their wants together do not
// fit into room: the level up to which everyone gets what they want, so the
// smaller wants are met in full and the larger ones are cut equally. Returns
// +infinity when everything fits, and a level of at least 0.
double FillLevel(std::vector<double> wants, double room);

// How a strategy turns its currents into targets of whole hundredths of an
// ampere: to the nearest (halves away from zero) or down.
enum class Rounding { Nearest, Down };

// The current a distribution gave a device, or none when it gave it no target.
using CurrentOf = std::function<const Current*(const Device&)>;

// The targets of the devices below the root (the root included) that have a
// current: every phase and the total rounded as RoundCurrent or FloorCurrent
// round them. Where rounding up would lift a device above its own maximum,
// or the devices below a node above the node's maximum (the sums compared
// exactly as the control cycle compares them), the phases that rounding
// raised most give back a hundredth each until it fits; such a device's total
// is then at most the sum of its phases.
TargetStates ToTargets(const DeviceGraph& graph, const CurrentOf& currentOf, Rounding rounding);

// The same for the nodes of an index: currents[p] is the current of the node
// at position p, or none.
TargetStates ToTargets(const GraphIndex& index, std::span<const Current* const> currents, Rounding rounding);

}  // namespace loadwarden::strategy
