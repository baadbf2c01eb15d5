#include "strategy/distribution.h"

#include <algorithm>

namespace loadwarden::strategy {

SiteDistribution::SiteDistribution(const GraphData& data)
    : index_(*data.Index), participants_(data), headroom_(index_), demand_(index_.Size(), 0.0) {
  // The children of each parent in order, the parents in pre-order: what a
  // walk serving one parent's children and then each child's subtree meets.
  const GraphIndex::PreOrder& tree = index_.Tree();
  order_.reserve(tree.Node.size());
  for (size_t i = 0; i < tree.Node.size(); ++i) {
    for (size_t j = i + 1; j < tree.End[i]; j = tree.End[j]) order_.push_back(j);
  }
  // The grid connection carries, on each phase, what the building and the
  // devices nobody controls draw, less what is produced on the site, besides
  // the chargers: only the rest of its maximum is theirs. The totals alone
  // would let a phase the building loads heavily be overrun.
  if (index_.Root() != kNoNode) {
    // Rounded as the unknown consumption is, so that the order in which the
    // devices were summed cannot show in the targets.
    const Current base =
        RoundCurrent(GetUnknownConsumption(data) + data.ConsumedOther - data.ProducedGreen - data.ProducedOther);
    // Production can give back room the building takes, but no more: the
    // control cycle holds the chargers' targets alone to the maximum. Room
    // beyond it would be taken back from every charger when the targets are
    // made, a hundredth at a time, from those at their minimum too.
    headroom_.Use(index_.Root(),
                  PhaseValues{std::max(base.L1, 0.0), std::max(base.L2, 0.0), std::max(base.L3, 0.0)});
    // A fuse further down carries the uncontrolled devices beneath it as
    // well: a meter's load that nobody controls still loads its sub-distribution.
    // Production there is not counted against it: a cloud takes it away
    // faster than a cycle.
    taken_ = OtherLoadBelow(data);
    for (size_t node = 0; node < taken_.size(); ++node) {
      if (taken_[node] != PhaseValues{}) headroom_.Use(node, taken_[node], index_.Parent(node));
    }
  }
}

void SiteDistribution::SetLevel(const LevelDemands& level) {
  for (const size_t p : demanding_) demand_[p] = 0;
  demanding_.clear();
  for (const NodeDemand& d : level.Nodes) {
    demand_[d.Node] = d.Amperes;
    demanding_.push_back(d.Node);
  }
}

std::vector<Claimant> SiteDistribution::DistributeMinimum(double& a, double& used, MinimumRule rule) {
  std::vector<Claimant> list;
  used = 0;
  const GraphIndex::PreOrder& tree = index_.Tree();
  for (const size_t step : order_) {
    const size_t position = tree.Node[step];
    Participants::Participant& participant = participants_.At(position);
    if (!Participants::Distributes(participant)) continue;
    participant.HasTarget = true;
    Current& t = participant.Target;

    const double d = demand_[position];
    if (d <= 0) continue;
    const NodeLimits& limits = index_.Limits(position);
    const PhaseValues m = !rule.threePhaseOnly || limits.ThreePhase ? limits.Min : PhaseValues{};
    const double min = m[0] + m[1] + m[2];
    if (min > d || min > a) continue;

    const size_t parent = index_.Parent(position);
    const auto delta = MinimumIncrease(limits, m, Phases(t), headroom_.Room(parent));
    if (!delta) continue;
    headroom_.Use(parent, limits.OnSite(*delta));
    t = Current{min, m[0], m[1], m[2]};
    a -= min;
    used += min;
    if (!rule.restOnlyAboveMinimum || d > min) {
      list.push_back(Claimant{position, step, &limits, participant.Driver, &t, d});
    }
  }
  std::ranges::sort(list, std::less<>(), &Claimant::step);
  return list;
}

void SiteDistribution::StartPass(const std::vector<Claimant>& list, std::vector<Move>& moves) const {
  moves.clear();
  for (const Claimant& c : list) {
    const PhaseValues now = Phases(*c.target);
    moves.push_back(Move{.position = c.position, .step = c.step, .now = now, .next = now});
  }
}

double SiteDistribution::FinishPass(const std::vector<Claimant>& list, std::vector<Move>& moves) {
  headroom_.Settle(moves);
  double added = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const PhaseValues& next = moves[i].next;
    const PhaseValues& now = moves[i].now;
    added += (next[0] - now[0]) + (next[1] - now[1]) + (next[2] - now[2]);
    *list[i].target = Current{next[0] + next[1] + next[2], next[0], next[1], next[2]};
  }
  return added;
}

}  // namespace loadwarden::strategy
