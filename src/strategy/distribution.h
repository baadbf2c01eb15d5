// What both distributing strategies do alike: they serve the whole site at
// once, one priority (or charge mode) after the other. Under each, the
// demanding chargers anywhere in the tree first get their minimum, and then
// share the rest among them, every fuse of the tree holding on the site
// phases it carries. Serving the site as a whole rather than one
// sub-distribution after the other is what makes the shares equal: a
// charger behind a breaker is not served only with what the chargers before
// it left.
//
// Nothing here recurses: the tree is walked in the index's pre-order, so a
// tree thousands of levels deep costs no stack.
#pragma once

#include <vector>

#include "driver/driver.h"
#include "strategy/demands.h"
#include "strategy/graphdata.h"
#include "strategy/limits.h"
#include "strategy/participants.h"

namespace loadwarden::strategy {

// A charger that got its minimum under one priority and takes part in the
// rest of that priority.
struct Claimant {
  size_t position;  // in the index
  size_t step;      // in the index's pre-order
  const NodeLimits* limits;
  const driver::Driver* driver;  // as the cycle's balance read it
  Current* target;
  double demand;
};

// Which minimum a strategy gives.
struct MinimumRule {
  // Only three-phase chargers have a minimum; the others start from 0.
  bool threePhaseOnly = false;
  // A charger whose demand is its minimum takes no part in the rest.
  bool restOnlyAboveMinimum = false;
};

class SiteDistribution {
 public:
  explicit SiteDistribution(const GraphData& data);

  // The demands the next steps serve: one priority's, or one mode's.
  void SetLevel(const LevelDemands& level);

  // Gives each demanding charger of the site its minimum, while the pool a
  // and the fuses above it allow: the children of the root in order of id,
  // then the children of each of them, parent after parent in the tree's
  // pre-order. A charger whose minimum does not fit gets nothing under this
  // level. Every charger met gets a target, 0 if nothing else. Returns the
  // chargers that take part in the rest, in pre-order; a is what is left,
  // used what the minimums took.
  std::vector<Claimant> DistributeMinimum(double& a, double& used, MinimumRule rule);

  // Where each claimant goes in one pass: fills moves (aligned with list)
  // from the claimants' targets; the caller sets next and hit.
  void StartPass(const std::vector<Claimant>& list, std::vector<Move>& moves) const;

  // Carries out the moves of a pass within the fuses (Headroom::Settle) and
  // stores them in the targets. Returns the current they add together.
  double FinishPass(const std::vector<Claimant>& list, std::vector<Move>& moves);

  // The targets of every charger met, rounded as the strategy rounds them
  // and kept within the maxima (see ToTargets).
  TargetStates Targets(Rounding rounding) const { return participants_.Targets(rounding, taken_); }

 private:
  const GraphIndex& index_;
  Participants participants_;
  Headroom headroom_;
  std::vector<PhaseValues> taken_;  // OtherLoadBelow, by position
  std::vector<double> demand_;     // by position, of the current level
  std::vector<size_t> demanding_;  // positions with a demand in the current level
  std::vector<size_t> order_;      // the steps of the minimum order
};

}  // namespace loadwarden::strategy
