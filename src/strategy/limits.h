// What the configured minima and maxima of the tree allow the devices a
// strategy hands current to, and how a strategy's currents become targets
// without a rounding step pushing anything over a maximum.
//
// A node's MaxCurrentPhase1-3 bound everything that flows through it, so the
// targets of all devices below a node count against its maxima, not only the
// targets of its direct children: chargers often hang under
// sub-distributions (breakers) that take no target themselves, and a limit
// two levels up must hold as well. They count on the site phases their own
// phases are wired to (NodeLimits::Site): a charger wired with its L1 on
// site phase 2 loads the fuses' phase 2. The control cycle checks exactly
// this before it writes anything.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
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

// What raising a device from `now` to its minimum `minimum` (both on its own
// phases) adds on each of its phases, when that fits the room (on site
// phases) the nodes above it have left; nothing when it does not.
std::optional<PhaseValues> MinimumIncrease(const NodeLimits& limits, const PhaseValues& minimum,
                                           const PhaseValues& now, const PhaseValues& room);

// One device's move in a pass of a distribution: from `now` to `next` on its
// own phases.
struct Move {
  size_t position = 0;  // the device's, in the index
  size_t step = 0;      // the device's in the index's pre-order
  PhaseValues now{};
  PhaseValues next{};
  // The phases that can take no more: set by the caller where a phase
  // reached its own cap, and by Headroom::Settle where a fuse above is full.
  std::array<bool, 3> hit{};
};

// What the maxima of the tree still leave for the devices of one call, on
// the site phases. Every device that gets a current is below some node;
// whatever it is given counts against that node and each of its ancestors
// up to the root.
class Headroom {
 public:
  explicit Headroom(const GraphIndex& index);

  // What the devices below the node at `parent` may still add on each site
  // phase, all together: the smallest remainder among parent and its
  // ancestors; +infinity on a phase where none of them has a maximum. Never
  // negative.
  PhaseValues Room(size_t parent) const;
  // The same without the floor at zero: negative on a phase where what is
  // recorded below parent or one of its ancestors is more than its maximum.
  PhaseValues Slack(size_t parent) const;

  // The node among parent and its ancestors whose maximum leaves the least
  // on site phase s: the one that holds the devices below parent back there.
  // kNoNode where none of them has a maximum on s.
  size_t Tightest(size_t parent, int s) const;

  // Records that the devices below parent now draw delta (site phases) more
  // or, negative, less.
  void Use(size_t parent, const PhaseValues& delta);
  // The same, for parent and its ancestors below `top` only.
  void Use(size_t parent, const PhaseValues& delta, size_t top);

  // Carries out the moves of one pass, which must be in pre-order (ascending
  // step): what falls frees room first, and the rises are cut so that on
  // every site phase what the devices below each node add together fits the
  // room its maximum leaves. Where they do not all fit, every rise below the
  // node on that phase is cut to one level (the smaller ones are met in full),
  // deepest nodes first, and those phases are marked hit: the fuse is full.
  void Settle(std::span<Move> moves);

 private:
  const GraphIndex& index_;
  std::vector<PhaseValues> used_;  // by position; only nodes with a maximum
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
// round them (down, a current within noise of a whole hundredth is that
// hundredth). Where rounding up would lift a device above its own maximum,
// or the devices below a node above the node's maximum on a site phase, the
// phases that rounding raised most give back a hundredth each until it fits,
// none below its floor (NodeLimits::Floor, ChargingFloor); when that is not
// enough, the devices last in the tree give back everything. A device ends
// with a current that reaches its floor on the phases it charges on, or
// with 0 on every phase; such a device's total is then at most the sum of
// its phases.
TargetStates ToTargets(const DeviceGraph& graph, const CurrentOf& currentOf, Rounding rounding);

// The same for the nodes of an index: currents[p] is the current of the node
// at position p, or none. taken[p], when given, is what devices without a
// target already draw below the node at p (site phases): its maximum leaves
// the targets only the rest.
TargetStates ToTargets(const GraphIndex& index, std::span<const Current* const> currents, Rounding rounding,
                       std::span<const PhaseValues> taken = {});

}  // namespace loadwarden::strategy
