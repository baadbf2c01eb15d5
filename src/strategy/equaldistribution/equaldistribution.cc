#include "strategy/equaldistribution/equaldistribution.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "core/json/codec.h"
#include "driver/driver.h"
#include "strategy/distribution.h"
#include "strategy/graphdata.h"

namespace loadwarden::strategy::equaldistribution {

namespace {

// Serves the priorities one after the other, highest first, each across the
// whole site: the minimums, then the rest in equal shares.
class Distribution {
 public:
  explicit Distribution(const GraphData& data) : site_(data) {}

  void Run(const std::vector<LevelDemands>& levels, double a) {
    for (const LevelDemands& level : levels) {
      site_.SetLevel(level);
      double used = 0;
      std::vector<Claimant> served =
          site_.DistributeMinimum(a, used, MinimumRule{.restOnlyControllable = true});
      a = distributeRest(served, a);
      // A charger the shares left below its floor is lifted to it, or, when
      // that cannot be, could not charge: what it holds goes to the others
      // of the level, first to those still short of their floor.
      for (;;) {
        a -= site_.LiftToFloor(served, a);
        const Dropped dropped = site_.DropBelowFloor(served);
        if (dropped.count == 0) break;
        a += dropped.total;
        a -= site_.LiftToFloor(served, a);
        a = distributeRest(served, a);
      }
    }
  }

  TargetStates Targets() const { return site_.Targets(Rounding::Nearest); }

 private:
  // Spreads a in equal shares over list until it is used up (below 0.5 A),
  // or every charger has its demand or can take no more. A share goes to the
  // phases a charger draws on, in equal parts: a single-phase charger can
  // take its whole demand on its one phase.
  double distributeRest(std::vector<Claimant> list, double a) {
    std::vector<Move> moves;
    std::vector<uint8_t> leaves;
    while (!list.empty() && std::round(a) > 0) {
      const double share = a / static_cast<double>(list.size());
      site_.StartPass(list, moves);
      leaves.assign(list.size(), false);
      for (size_t i = 0; i < list.size(); ++i) {
        const Claimant& c = list[i];
        Move& m = moves[i];
        if (!c.driver || !c.driver->IsControllable()) {
          leaves[i] = true;
          continue;
        }
        double inc = share;
        if (c.target->Total + share >= c.demand) {
          leaves[i] = true;
          inc = c.demand - c.target->Total;
        }
        const NodeLimits& limits = *c.limits;
        for (int x = 0; x < 3; ++x) {
          const double rise = limits.Draws[x] ? inc / limits.DrawCount : 0.0;
          const double maximum = limits.RestMaximum(x);
          // A charger above its maximum (it has none, and its minimum was
          // higher) drops back, and what it frees is there for the others.
          if (m.now[x] + rise >= maximum) {
            m.next[x] = maximum;
            m.hit[x] = true;
          } else {
            m.next[x] = m.now[x] + rise;
          }
        }
      }
      a -= site_.FinishPass(list, moves);
      const bool moved = std::ranges::any_of(moves, [](const Move& m) { return m.next != m.now; });

      size_t kept = 0;
      for (size_t i = 0; i < list.size(); ++i) {
        const Move& m = moves[i];
        if (leaves[i] || (m.hit[0] && m.hit[1] && m.hit[2])) continue;
        list[kept++] = list[i];
      }
      // A pass that neither moves current nor settles anyone would repeat forever.
      if (!moved && kept == list.size()) break;
      list.resize(kept);
    }
    return a;
  }

  SiteDistribution site_;
};

Result<TargetStates> calculateTargetState(const GraphData& data, const Current& available,
                                          const std::vector<LevelDemands>& demands) {
  if (data.Index->Root() == kNoNode) return fail("no root device in graph");
  // Without the main meter the building's load is unknown: nothing to hand out.
  if (data.MeterStatus == MainMeterStatus::Silent) return ZeroTargets(data);
  Distribution distribution(data);
  // The grid connection takes no share; only the total is distributed.
  distribution.Run(demands, available.Total);
  return distribution.Targets();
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
  return calculateTargetState(*data, available, demands);
}

}  // namespace loadwarden::strategy::equaldistribution
