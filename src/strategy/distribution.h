// What both distributing strategies do alike: they serve the whole site at
// once, one priority (or charge mode) after the other. Under each, the
// demanding chargers anywhere in the tree first get their minimum, and then
// share the rest among them, every fuse of the tree holding on the site
// phases it carries. A car charges with no less than 6 A, nor less than its
// charger's minimum (NodeLimits::Floor): a charger the rest leaves short of
// that is lifted to it, or gives its current back to the others. Serving
// the site as a whole rather than one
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

// A charger that got its minimum under one priority (0, where it has none)
// and may take part in the rest of that priority.
struct Claimant {
  size_t position;  // in the index
  size_t step;      // in the index's pre-order
  const NodeLimits* limits;
  const driver::Driver* driver;  // as the cycle's balance read it
  Current* target;
  double demand;
  double minimum;  // the total it was given as its minimum
  bool takesRest;  // whether it may get more than its minimum (MinimumRule)
};

// Which minimum a strategy gives.
struct MinimumRule {
  // Only three-phase chargers have a minimum; the others start from 0.
  bool threePhaseOnly = false;
  // A charger whose demand is its minimum takes no part in the rest.
  bool restOnlyAboveMinimum = false;
  // A charger whose consumption cannot be steered keeps its minimum.
  bool restOnlyControllable = false;
};

// The chargers DropBelowFloor took everything back from.
struct Dropped {
  size_t count = 0;
  double total = 0;    // what they held
  double minimum = 0;  // of which their minimums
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
  // level, and so does one that could never be given its floor (its demand
  // or a maximum falls short of it, NodeLimits::CanReachFloor). Every
  // charger met gets a target, 0 if nothing else. Returns the chargers that
  // got their minimum, in pre-order; a is what is left, used what the
  // minimums took.
  std::vector<Claimant> DistributeMinimum(double& a, double& used, MinimumRule rule);

  // After the rest of a level: sets the phases a charger of list charges on
  // to its floor where the rest left it short of it (the car draws the
  // lowest of them on all, so what the others held above it is freed), if
  // the pool a, its demand and the fuses above it allow and it may take more
  // than its minimum; in pre-order, as the minimums. Returns the current it
  // added, less what it freed. A charger a share left just short is
  // charging after all, and what a dropped charger frees goes first to
  // those still short.
  double LiftToFloor(const std::vector<Claimant>& list, double a);

  // After LiftToFloor: the chargers of list still short of their floor (on
  // the phases they charge on, the car draws the lowest of them) give back
  // all they hold and leave list; their current and the room they held
  // under the fuses are the others' again. Not all of them: the ones served
  // last give way, as many as it takes for what they free to cover what the
  // others miss. Where some are short because a fuse above them is full,
  // only those give way, under each such fuse the last ones, for the room
  // there; the others may get room elsewhere. Nobody is dropped when nobody
  // is short.
  Dropped DropBelowFloor(std::vector<Claimant>& list);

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
