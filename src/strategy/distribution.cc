#include "strategy/distribution.h"

#include "strategy/uncontrolled.h"

#include <algorithm>
#include <limits>

namespace loadwarden::strategy {

namespace {

// How far a charger's target falls short of its floor on the phases it
// charges on, together: 0 when the car's current (the lowest of them)
// reaches the floor, and when the target is 0 on every phase.
PhaseValues shortfall(const NodeLimits& limits, const Current& t) {
  if (t.L1 == 0 && t.L2 == 0 && t.L3 == 0) return {};
  const PhaseValues now = Phases(t);
  double drawn = std::numeric_limits<double>::infinity();
  for (int x = 0; x < 3; ++x) {
    if (limits.Charges(x)) drawn = std::min(drawn, now[x]);
  }
  if (!(drawn < limits.ChargingFloor - kNoise)) return {};
  PhaseValues missing{};
  for (int x = 0; x < 3; ++x) {
    if (limits.Charges(x)) missing[x] = std::max(limits.ChargingFloor - now[x], 0.0);
  }
  return missing;
}

}  // namespace

SiteDistribution::SiteDistribution(const GraphData& data)
    : index_(*data.Index), participants_(data), headroom_(index_), demand_(index_.Size(), 0.0) {
  // The children of each parent in order, the parents in pre-order: what a
  // walk serving one parent's children and then each child's subtree meets.
  const GraphIndex::PreOrder& tree = index_.Tree();
  order_.reserve(tree.Node.size());
  for (size_t i = 0; i < tree.Node.size(); ++i) {
    for (size_t j = i + 1; j < tree.End[i]; j = tree.End[j]) order_.push_back(j);
  }
  // Only the rest of each fuse's maximum is the chargers': the grid
  // connection carries the building and the devices nobody controls, a fuse
  // further down the uncontrolled devices beneath it. The totals alone would
  // let a phase the building loads heavily be overrun.
  if (index_.Root() != kNoNode) {
    std::vector<PhaseValues> draw = UncontrolledDraw(data);
    for (size_t node = 0; node < draw.size(); ++node) {
      if (draw[node] != PhaseValues{}) headroom_.Use(node, draw[node], index_.Parent(node));
    }
    // What the targets are kept within below the grid connection; its own
    // maximum holds the targets alone.
    draw[index_.Root()] = PhaseValues{};
    taken_ = std::move(draw);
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
    if (min > d || min > a || !limits.CanReachFloor(d)) continue;

    const bool takesRest = (!rule.restOnlyAboveMinimum || d > min) &&
                           (!rule.restOnlyControllable || participant.Driver->IsControllable());
    // A minimum short of the floor that nothing may raise could not charge.
    if (!takesRest && shortfall(limits, Current{min, m[0], m[1], m[2]}) != PhaseValues{}) continue;

    const size_t parent = index_.Parent(position);
    const auto delta = MinimumIncrease(limits, m, Phases(t), headroom_.Room(parent));
    if (!delta) continue;
    headroom_.Use(parent, limits.OnSite(*delta));
    t = Current{min, m[0], m[1], m[2]};
    a -= min;
    used += min;
    list.push_back(Claimant{.position = position,
                            .step = step,
                            .limits = &limits,
                            .driver = participant.Driver,
                            .target = &t,
                            .demand = d,
                            .minimum = min,
                            .takesRest = takesRest});
  }
  std::ranges::sort(list, std::less<>(), &Claimant::step);
  return list;
}

double SiteDistribution::LiftToFloor(const std::vector<Claimant>& list, double a) {
  double used = 0;
  for (const Claimant& c : list) {
    if (!c.takesRest) continue;
    const NodeLimits& limits = *c.limits;
    if (shortfall(limits, *c.target) == PhaseValues{}) continue;
    // The car draws the lowest of its charging phases on all of them: lifted,
    // they are all at the floor, and what a phase held above it is free.
    const PhaseValues now = Phases(*c.target);
    PhaseValues next = now;
    PhaseValues fall{}, rise{};
    for (int x = 0; x < 3; ++x) {
      if (!limits.Charges(x)) continue;
      next[x] = limits.ChargingFloor;
      (next[x] < now[x] ? fall : rise)[x] = next[x] - now[x];
    }
    const double more = (next[0] - now[0]) + (next[1] - now[1]) + (next[2] - now[2]);
    const double total = next[0] + next[1] + next[2];
    if (more > a + kNoise || total > c.demand + kNoise) continue;
    const size_t parent = index_.Parent(c.position);
    headroom_.Use(parent, limits.OnSite(fall));
    const PhaseValues onSite = limits.OnSite(rise);
    const PhaseValues room = headroom_.Room(parent);
    if (onSite[0] > room[0] + kNoise || onSite[1] > room[1] + kNoise || onSite[2] > room[2] + kNoise) {
      for (double& v : fall) v = -v;
      headroom_.Use(parent, limits.OnSite(fall));
      continue;
    }
    headroom_.Use(parent, onSite);
    *c.target = Current{total, next[0], next[1], next[2]};
    a -= more;
    used += more;
  }
  return used;
}

Dropped SiteDistribution::DropBelowFloor(std::vector<Claimant>& list) {
  // The chargers short of their floor, in pre-order, and what they miss.
  struct Short {
    size_t at;  // in list
    double missing;
    PhaseValues missingOnSite;
  };
  std::vector<Short> shortOnes;
  // Stuck: a fuse above it has not the room to lift it, whatever the pool.
  // Grouped by that fuse and site phase.
  struct Stuck {
    size_t fuse;
    int phase;
    size_t shortOne;  // in shortOnes
  };
  std::vector<Stuck> stuck;
  for (size_t i = 0; i < list.size(); ++i) {
    const Claimant& c = list[i];
    const PhaseValues missing = shortfall(*c.limits, *c.target);
    if (missing == PhaseValues{}) continue;
    const PhaseValues need = c.limits->OnSite(missing);
    shortOnes.push_back(Short{i, missing[0] + missing[1] + missing[2], need});
    const size_t parent = index_.Parent(c.position);
    const PhaseValues room = headroom_.Room(parent);
    for (int s = 0; s < 3; ++s) {
      if (need[s] > room[s] + kNoise) stuck.push_back(Stuck{headroom_.Tightest(parent, s), s, shortOnes.size() - 1});
    }
  }
  if (shortOnes.empty()) return {};

  // From a run of short chargers (in pre-order), the last ones give way
  // until what they free covers what the others miss.
  std::vector<uint8_t> drop(list.size(), false);
  auto giveWay = [&](const std::vector<size_t>& run, auto missingOf, auto freedBy) {
    double missingBefore = 0;
    for (const size_t k : run) missingBefore += missingOf(shortOnes[k]);
    double freed = 0;
    for (size_t r = run.size(); r-- > 0;) {
      const Short& s = shortOnes[run[r]];
      missingBefore -= missingOf(s);
      freed += freedBy(list[s.at]);
      drop[s.at] = true;
      if (freed >= missingBefore) break;
    }
  };
  if (!stuck.empty()) {
    // Under each full fuse, room is what the ones given way free there.
    std::ranges::stable_sort(stuck, [](const Stuck& a, const Stuck& b) {
      return a.fuse != b.fuse ? a.fuse < b.fuse : a.phase < b.phase;
    });
    std::vector<size_t> run;
    for (size_t g = 0; g < stuck.size();) {
      const size_t fuse = stuck[g].fuse;
      const int phase = stuck[g].phase;
      run.clear();
      for (; g < stuck.size() && stuck[g].fuse == fuse && stuck[g].phase == phase; ++g) {
        run.push_back(stuck[g].shortOne);
      }
      giveWay(
          run, [phase](const Short& s) { return s.missingOnSite[phase]; },
          [phase](const Claimant& c) { return c.limits->OnSite(Phases(*c.target))[phase]; });
    }
  } else {
    // Short of the pool: what the ones given way free is the others' to take.
    std::vector<size_t> run(shortOnes.size());
    for (size_t k = 0; k < run.size(); ++k) run[k] = k;
    giveWay(run, [](const Short& s) { return s.missing; }, [](const Claimant& c) { return c.target->Total; });
  }

  Dropped dropped;
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!drop[i]) {
      list[kept++] = list[i];
      continue;
    }
    Claimant& c = list[i];
    PhaseValues back = Phases(*c.target);
    for (double& v : back) v = -v;
    headroom_.Use(index_.Parent(c.position), c.limits->OnSite(back));
    ++dropped.count;
    dropped.total += c.target->Total;
    dropped.minimum += c.minimum;
    *c.target = Current{};
  }
  list.resize(kept);
  return dropped;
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
