#include "strategy/equaldistribution/equaldistribution.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/json/codec.h"
#include "driver/driver.h"
#include "strategy/graphdata.h"
#include "strategy/limits.h"
#include "strategy/participants.h"

namespace loadwarden::strategy::equaldistribution {

namespace {

// A charger that got its minimum under one priority and takes part in the
// rest of that priority.
struct Claimant {
  const NodeLimits* limits;
  const driver::Driver* driver;  // as the cycle's balance read it
  Current* target;
  double demand;
};

// The maximum of each phase as the rest sees it: a phase without a
// configured maximum takes nothing, which keeps a single-phase charger with
// only MaxCurrentPhase1 on its one phase.
PhaseValues restMaxima(const NodeLimits& limits) {
  return {limits.MaximumOrZero(0), limits.MaximumOrZero(1), limits.MaximumOrZero(2)};
}

// Everything one call derives from its arguments.
class Distribution {
 public:
  Distribution(const GraphData& data, const std::vector<LevelDemands>& demands)
      : index_(*data.Index), demands_(demands), participants_(data), headroom_(data.Graph->Root()) {}

  // Hands a out to the children of parent and then, one after the other in
  // the children's order, to each child's subtree; returns what is left.
  // Sibling subtrees draw from this one pool: a sub-distribution takes no
  // share itself, and if each subtree started from the same amount, the
  // chargers of two subtrees together could be told to draw twice what the
  // site has.
  double handleChildren(size_t parent, double a) {
    if (index_.Children(parent).empty()) return a;
    a = distributeByPriority(parent, a);
    for (const size_t child : index_.Children(parent)) a = handleChildren(child, a);
    return a;
  }

  TargetStates targets() const { return participants_.Targets(Rounding::Nearest); }

 private:
  double distributeByPriority(size_t parent, double a) {
    for (const LevelDemands& demands : demands_) {
      std::vector<Claimant> list = distributeMinimum(parent, a, demands);
      a = distributeRest(index_.Node(parent), std::move(list), a);
    }
    return a;
  }

  // Gives each demanding child of parent its minimum, in the children's
  // order, while the pool and the maxima above allow; a child whose minimum
  // does not fit gets nothing under this priority.
  std::vector<Claimant> distributeMinimum(size_t parentPosition, double& a, const LevelDemands& demands) {
    std::vector<Claimant> list;
    const Device& parent = index_.Node(parentPosition);
    PhaseValues room = headroom_.Room(parent);
    const auto children = index_.Children(parentPosition);
    DemandCursor demandOf(demands, children.front());
    for (const size_t position : children) {
      Participants::Participant& participant = participants_.At(position);
      if (!Participants::Distributes(participant)) continue;
      participant.HasTarget = true;
      Current& t = participant.Target;

      const double d = demandOf.At(position);
      if (d <= 0) continue;
      const NodeLimits& limits = index_.Limits(position);
      const PhaseValues m = limits.Min;
      const double min = m[0] + m[1] + m[2];
      if (min > d) continue;
      if (a < min) continue;

      const auto delta = MinimumIncrease(limits, m, Phases(t), room);
      if (!delta) continue;
      for (int x = 0; x < 3; ++x) room[x] -= (*delta)[x];
      headroom_.Use(parent, *delta);
      t = Current{min, m[0], m[1], m[2]};
      list.push_back(Claimant{&limits, participant.Driver, &t, d});
      a -= min;
    }
    return list;
  }

  // Spreads a in equal shares over list until it is used up (below 0.5 A),
  // or every charger has its demand or can take no more.
  double distributeRest(const Device& parent, std::vector<Claimant> list, double a) {
    struct Step {
      PhaseValues next{};
      std::array<bool, 3> hit{};
      bool reached = false;
      bool drop = false;
    };
    std::vector<Step> steps;
    while (!list.empty() && std::round(a) > 0) {
      const double share = a / static_cast<double>(list.size());
      steps.assign(list.size(), Step{});
      PhaseValues room = headroom_.Room(parent);

      // Where each charger would go with the share of this pass.
      for (size_t i = 0; i < list.size(); ++i) {
        const Claimant& c = list[i];
        Step& s = steps[i];
        if (!c.driver || !c.driver->IsControllable()) {
          s.drop = true;
          continue;
        }
        const Current& t = *c.target;
        double inc = share;
        if (t.Total + share >= c.demand) {
          s.reached = true;
          inc = c.demand - t.Total;
        }
        const double ps = inc / 3;
        const PhaseValues maxima = restMaxima(*c.limits);
        const PhaseValues now = Phases(t);
        for (int x = 0; x < 3; ++x) {
          if (now[x] + ps >= maxima[x]) {
            s.next[x] = maxima[x];
            s.hit[x] = true;
          } else {
            s.next[x] = now[x] + ps;
          }
          // A charger above its maximum (its minimum was higher) drops back,
          // and what it frees is there for the others of this pass.
          if (s.next[x] < now[x]) room[x] += now[x] - s.next[x];
        }
      }

      // The rises of a pass share what the maxima above leave: when they do
      // not all fit, everyone rises to a common level and no more, and the
      // phase is full for all of them.
      PhaseValues level{};
      for (int x = 0; x < 3; ++x) {
        std::vector<double> wants;
        wants.reserve(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
          const double rise = steps[i].next[x] - Phases(*list[i].target)[x];
          if (!steps[i].drop && rise > 0) wants.push_back(rise);
        }
        level[x] = FillLevel(std::move(wants), room[x]);
      }

      bool changed = false;
      for (size_t i = 0; i < list.size(); ++i) {
        Step& s = steps[i];
        if (s.drop) continue;
        Current& t = *list[i].target;
        const PhaseValues now = Phases(t);
        PhaseValues next = s.next;
        for (int x = 0; x < 3; ++x) {
          if (next[x] > now[x] && std::isfinite(level[x])) {
            next[x] = std::min(next[x], now[x] + level[x]);
            s.hit[x] = true;
          }
        }
        const PhaseValues delta{next[0] - now[0], next[1] - now[1], next[2] - now[2]};
        a = a - delta[0] - delta[1] - delta[2];
        t = Current{next[0] + next[1] + next[2], next[0], next[1], next[2]};
        headroom_.Use(parent, delta);
        changed = changed || delta != PhaseValues{};
      }

      size_t kept = 0;
      for (size_t i = 0; i < list.size(); ++i) {
        const Step& s = steps[i];
        if (s.drop || s.reached || (s.hit[0] && s.hit[1] && s.hit[2])) continue;
        list[kept++] = std::move(list[i]);
      }
      // A pass that neither moves current nor settles anyone would repeat forever.
      if (!changed && kept == list.size()) break;
      list.resize(kept);
    }
    return a;
  }

  const GraphIndex& index_;
  const std::vector<LevelDemands>& demands_;
  Participants participants_;
  Headroom headroom_;
};

Result<TargetStates> calculateTargetState(const GraphData& data, const Current& available,
                                          const std::vector<LevelDemands>& demands) {
  if (data.Index->Root() == kNoNode) return fail("no root device in graph");
  Distribution distribution(data, demands);
  // The grid connection takes no share; only the total is distributed.
  distribution.handleChildren(data.Index->Root(), available.Total);
  return distribution.targets();
}

}  // namespace

Strategy::Strategy() : gauges_(metrics::NewGaugeVec("strategy_state_equal_distribution", {"variable", "part"})) {}

Result<TargetStates> Strategy::Execute(const DeviceGraph& graph, std::optional<double> availableGridCurrent,
                                       const RawJson& parameters, const std::map<std::string, IdTag>&) const {
  if (!availableGridCurrent) return fail("equal distribution strategy requires available grid current");
  auto params = json::decode<Params>(parameters.text);
  if (!params) return fail("JSON unmarshal params", params.error());
  auto data = GetGraphData(graph);
  if (!data) return fail("get graph data", data.error());

  const Current available = GetAvailableCurrent(*data, *availableGridCurrent, params->GreenEnergyOnly);
  const std::vector<LevelDemands> demands =
      CalculateLevelDemands(*data, PrioritiesByPosition(*data, params->PriorityDevices));

  metrics::UpdateGraphStateMetrics(gauges_, ToCurrentValues(data->Consumed), ToCurrentValues(data->ConsumedOther),
                                   ToCurrentValues(data->ProducedGreen), ToCurrentValues(data->ProducedOther));
  metrics::UpdateCurrent(gauges_, "available", ToCurrentValues(available));
  // Without the main meter the building's load is unknown: nothing to hand out.
  if (data->MeterStatus == MainMeterStatus::Silent) return ZeroTargets(*data);

  return calculateTargetState(*data, available, demands);
}

}  // namespace loadwarden::strategy::equaldistribution
