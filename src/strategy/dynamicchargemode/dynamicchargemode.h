// "DYNAMIC_CHARGE_MODE": each charging session chooses where its energy may
// come from. The site's available current is split into two pools: local
// current (the site's own production left over after the load no device
// reports) and grid current (what the grid connection may still supply).
// Every demanding charger has a charge mode, from the "charge_mode" property
// of the ID tag that authorised its session or from the configured default;
// the mode decides which pools its minimum and the rest of its share come
// from, and in which order the chargers are served. A charger gets at least
// 6 A, and at least its configured minimum, on the phases it charges on, or
// nothing at all; one that is not three-phase has no minimum served first,
// but the same floor.
//
// As in the equal distribution, the whole site is served mode by mode from
// the same two pools, and every node's maxima bound everything below it on
// the site phases the chargers are wired to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/gauges.h"
#include "strategy/graphdata.h"
#include "strategy/strategy.h"

namespace loadwarden::strategy::dynamicchargemode {

// The strategy parameters (SiteConfiguration.StrategyParameters). Keys match
// without regard to case; unknown keys are ignored.
struct Params {
  // Accepted for the configuration editor; the gauges are updated in every call.
  bool CollectMetrics = false;
  // The mode of a charger whose session carries none; empty means "local".
  std::string DefaultChargeMode;
};

template <class V>
void describe(V& v, Params& r) {
  v.field("CollectMetrics", r.CollectMetrics);
  v.field("DefaultChargeMode", r.DefaultChargeMode);
}

// Charge modes, used as priorities: a higher number is served first.
//   now        minimum and rest from grid + local
//   min_local  minimum from grid + local, rest from local only
//   local      minimum and rest from local only
//   battery    nothing
enum ChargeMode : int64_t { Battery = 0, Local = 1, MinLocal = 2, Now = 3 };

// "now", "min_local", "local" and "battery", matched exactly; any other text
// is Local.
ChargeMode ParseChargeMode(std::string_view text);

// The current of the two pools and both together.
struct AvailableCurrent {
  Current Total;
  Current Grid;
  Current Local;
};

// Local current is production beyond the unmeasured load; the grid pool is
// the grid limit less whatever unmeasured load production cannot cover. Each
// field by itself (Total and each phase), none below zero, rounded to
// hundredths.
AvailableCurrent GetAvailableCurrent(const GraphData& data, double availableGridCurrent);

// The run of lowest totals whose neighbours differ by at most 0.5 A, as
// positions into totals in ascending order of total (ties in their order in
// totals), and the step from the highest of them to the next total; all
// positions and -1 when there is no such step.
struct SimilarTargets {
  std::vector<size_t> Group;
  double Limit = -1;
};
SimilarTargets GroupSimilarTargets(std::span<const double> totals);

// The device gauge of the charge modes: series (id, name, "charge_mode") of
// every device that asks for current. Setting a series through its label set
// hashes and compares three strings and allocates a label map, which for
// thousands of chargers costs more than distributing to them; so each series
// is looked up once and then set by its handle. Nothing removes a series of
// this gauge (a device keeps its last mode after it stops demanding), so a
// handle stays valid for the life of the process.
class ModeGauges {
 public:
  explicit ModeGauges(metrics::GaugeVec vec) : vec_(std::move(vec)) {}

  // Sets the series of the node at each position of index to its mode, in
  // any order of positions. A graph serves many cycles and its nodes keep
  // their ids and names, so the handles of the last index's nodes are kept
  // by position: a later call for the same index looks nothing up.
  void Set(const std::shared_ptr<const GraphIndex>& index,
           std::span<const std::pair<size_t, ChargeMode>> modes) const;

 private:
  struct Series {
    std::string id;
    std::string name;  // the device's name when the series was looked up
    prometheus::Gauge* gauge;
  };

  // The series of the device, looked up among those known or added. next:
  // where the device is expected among the known ones; moved on past it.
  prometheus::Gauge& lookUp(const Device& device, size_t& next, std::vector<Series>& added) const;
  // The series of the device among those known, or none.
  Series* find(const Device& device, size_t& next) const;
  // Adds series to those known.
  void remember(std::vector<Series> added) const;

  metrics::GaugeVec vec_;
  mutable std::mutex mu_;  // guards what follows; overlapping calls set the gauge
  // Ascending by id, in one block: a cold lookup walks it along with the
  // devices, which come in order of id.
  mutable std::vector<Series> series_;
  // The index whose handles byPosition_ holds (compared, never used), and
  // the handle of each of its positions once looked up.
  mutable std::weak_ptr<const GraphIndex> cachedIndex_;
  mutable std::vector<prometheus::Gauge*> byPosition_;
};

class Strategy final : public strategy::Strategy {
 public:
  // Registers the gauge vectors strategy_state_dynamic_charge_mode and
  // strategy_state_dynamic_charge_mode_device_state.
  Strategy();

  // idTags maps a charge controller id to the tag of its running session.
  // Fails without a grid current, on parameters that are not JSON for Params
  // (an empty text included), on two main meters and without a root.
  Result<TargetStates> Execute(const DeviceGraph& graph, std::optional<double> availableGridCurrent,
                               const RawJson& parameters,
                               const std::map<std::string, IdTag>& idTags) const override;

 private:
  metrics::GaugeVec gauges_;
  ModeGauges modeGauges_;
};

}  // namespace loadwarden::strategy::dynamicchargemode
