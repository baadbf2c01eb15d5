/*
 * Keeps one slot per polled node, in the order of data.Polled, for a distribution to fill, and
 * passes the filled ones to ToTargets. Two free functions work on the same positions: one builds
 * explicit zero targets, the other sums uncontrolled load up the tree.
 */
#include "strategy/participants.h"

#include <algorithm>

namespace loadwarden::strategy {

Participants::Participants(const GraphData& data) : data_(data) {
  all_.reserve(data.Polled.size());
  for (const auto& polled : data.Polled) all_.push_back(Participant{.Driver = polled.Driver});
}

TargetStates Participants::Targets(Rounding rounding, std::span<const PhaseValues> taken) const {
  std::vector<const Current*> currents(all_.size(), nullptr);
  for (size_t i = 0; i < all_.size(); ++i) {
    // Points into all_ instead of copying, so all_ must stay unchanged until ToTargets returns; a
    // null entry means no target.
    if (all_[i].HasTarget) currents[i] = &all_[i].Target;
  }
  return ToTargets(*data_.Index, currents, rounding, taken);
}

TargetStates ZeroTargets(const GraphData& data) {
  const GraphIndex& index = *data.Index;
  // In order of position, which is the order of id that TargetStates keeps.
  std::vector<size_t> positions;
  // The root (the grid connection) never gets a target.
  for (const size_t position : index.Tree().Node) {
    if (position == index.Root()) continue;
    const driver::Driver* driver = data.Polled[position].Driver;
    if (driver != nullptr && driver->DistributeCurrent()) positions.push_back(position);
  }
  std::ranges::sort(positions);
  TargetStates targets;
  targets.reserve(positions.size());
  for (const size_t position : positions) {
    targets.insert_or_assign(index.Node(position).ID,
                             TargetDeviceState{.CurrentPhase1 = 0, .CurrentPhase2 = 0, .CurrentPhase3 = 0,
                                               .CurrentTotal = 0});
  }
  return targets;
}

std::vector<PhaseValues> OtherLoadBelow(const GraphData& data) {
  const GraphIndex& index = *data.Index;
  if (data.OtherLoads.empty() || index.Root() == kNoNode) return {};
  std::vector<Current> sums(index.Size());
  for (const GraphData::Load& load : data.OtherLoads) {
    // Each load counts against every node from its parent up to, but not including, the root: 5 A
    // under a breaker inside another breaker adds 5 A to both.
    for (size_t node = index.Parent(load.Position); node != kNoNode && node != index.Root();
         node = index.Parent(node)) {
      sums[node] = sums[node] + load.OnSite;
    }
  }
  std::vector<PhaseValues> taken(index.Size(), PhaseValues{});
  for (size_t p = 0; p < sums.size(); ++p) {
    // Rounding waits until the sums are complete; rounding load by load would let the errors add
    // up.
    const Current r = RoundCurrent(sums[p]);
    taken[p] = {r.L1, r.L2, r.L3};
  }
  return taken;
}

}  // namespace loadwarden::strategy
