// "EQUAL_DISTRIBUTION": the current available at the site is shared equally
// among the chargers that ask for it. Every demanding charger first gets its
// configured minimum, in order of device priority; what is left is spread in
// equal shares until every charger has what it asks for, reaches its maximum,
// or the current is used up. It works on totals: a share is split equally over
// a charger's three phases. A charger gets at least 6 A, and at least its
// minimum, on the phases it charges on, or nothing at all: a car cannot
// charge with less.
//
// The whole site shares one pool, priority by priority: a charger behind a
// sub-distribution (a breaker, which takes no share itself) gets the same
// share as one at the grid connection. Every node's maxima bound everything
// below it, on the site phases the chargers are wired to, so the chargers
// never get more than the site may draw and no fuse is exceeded.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "metrics/gauges.h"
#include "strategy/demands.h"
#include "strategy/strategy.h"

namespace loadwarden::strategy::equaldistribution {

// The strategy parameters (SiteConfiguration.StrategyParameters). Keys match
// without regard to case; unknown keys are ignored.
struct Params {
  // Only green production is available: neither the grid limit nor other
  // production counts.
  bool GreenEnergyOnly = false;
  // Accepted for the configuration editor; the gauges are updated in every call.
  bool CollectMetrics = false;
  // Device id -> priority; a device without an entry has 0, higher is served first.
  DevicePriorities PriorityDevices;
};

template <class V>
void describe(V& v, Params& r) {
  v.field("GreenEnergyOnly", r.GreenEnergyOnly);
  v.field("CollectMetrics", r.CollectMetrics);
  v.field("PriorityDevices", r.PriorityDevices);
}

class Strategy final : public strategy::Strategy {
 public:
  // Registers the gauge vector strategy_state_equal_distribution.
  Strategy();

  // The ID tags are not used. Fails without a grid current, on parameters
  // that are not JSON for Params, on two main meters and without a root.
  Result<TargetStates> Execute(const DeviceGraph& graph, std::optional<double> availableGridCurrent,
                               const RawJson& parameters,
                               const std::map<std::string, IdTag>& idTags) const override;

 private:
  metrics::GaugeVec gauges_;
};

}  // namespace loadwarden::strategy::equaldistribution
