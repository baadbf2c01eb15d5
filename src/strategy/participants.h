// The devices of one strategy call as a distribution sees them: each node's
// driver as the cycle's balance read it, and the current the distribution
// has given it so far, by position in the balance's index.
#pragma once

#include <span>
#include <vector>

#include "driver/driver.h"
#include "strategy/current.h"
#include "strategy/graphdata.h"
#include "strategy/limits.h"
#include "strategy/strategy.h"

namespace loadwarden::strategy {

class Participants {
 public:
  struct Participant {
    // As the balance read it; none when the device has no driver instance.
    // The balance's poll snapshots keep it alive for the call.
    const driver::Driver* Driver = nullptr;
    bool HasTarget = false;
    Current Target;  // Total always L1 + L2 + L3
  };

  explicit Participants(const GraphData& data);

  // The participant of the node at a position of data.Index; stable for the whole call.
  Participant& At(size_t position) { return all_[position]; }

  // Whether the node's driver takes a share of the available current.
  static bool Distributes(const Participant& p) { return p.Driver != nullptr && p.Driver->DistributeCurrent(); }

  // The targets of every participant that has one, rounded as the strategy
  // rounds them and kept within the maxima (see ToTargets), each node's
  // maxima less what `taken` says is drawn below it already.
  TargetStates Targets(Rounding rounding, std::span<const PhaseValues> taken = {}) const;

 private:
  const GraphData& data_;
  std::vector<Participant> all_;
};

// What every device of the root's tree whose driver distributes current gets
// while the main meter is silent: 0 A on each phase and in total. An explicit
// 0, not "no target": a charger without a target keeps the last limit it was
// given, and the building's load is unknown.
TargetStates ZeroTargets(const GraphData& data);

// What the uncontrolled devices draw below each node under the grid
// connection, by position (site phases), each node's sum rounded as the
// balance rounds, so that the order in which the devices were summed cannot
// show in the targets; empty when there is nothing.
std::vector<PhaseValues> OtherLoadBelow(const GraphData& data);

}  // namespace loadwarden::strategy
