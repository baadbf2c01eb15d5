#include "strategy/dynamicchargemode/dynamicchargemode.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>
#include <utility>

#include "core/json/codec.h"
#include "driver/driver.h"
#include "strategy/demands.h"
#include "strategy/distribution.h"

namespace loadwarden::strategy::dynamicchargemode {

ChargeMode ParseChargeMode(std::string_view text) {
  if (text == "now") return Now;
  if (text == "min_local") return MinLocal;
  if (text == "battery") return Battery;
  return Local;
}

AvailableCurrent GetAvailableCurrent(const GraphData& data, double availableGridCurrent) {
  const Current d = data.ProducedGreen + data.ProducedOther - GetUnknownConsumption(data);
  auto positive = [](double v) { return v > 0 ? v : 0.0; };
  const Current local{positive(d.Total), positive(d.L1), positive(d.L2), positive(d.L3)};
  const Current deficit{positive(-d.Total), positive(-d.L1), positive(-d.L2), positive(-d.L3)};
  const double perPhase = availableGridCurrent / 3;
  const Current g = Current{availableGridCurrent, perPhase, perPhase, perPhase} - deficit;
  const Current grid{positive(g.Total), positive(g.L1), positive(g.L2), positive(g.L3)};
  return {.Total = RoundCurrent(local + grid), .Grid = RoundCurrent(grid), .Local = RoundCurrent(local)};
}

SimilarTargets GroupSimilarTargets(std::span<const double> totals) {
  std::vector<size_t> sorted(totals.size());
  std::iota(sorted.begin(), sorted.end(), size_t{0});
  std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) { return totals[a] < totals[b]; });
  // The group is a run at the start of the sorted positions.
  for (size_t k = 0; k + 1 < sorted.size(); ++k) {
    const double current = totals[sorted[k]];
    const double next = totals[sorted[k + 1]];
    if (next > current + 0.5) {
      sorted.resize(k + 1);
      return {.Group = std::move(sorted), .Limit = next - current};
    }
  }
  return {.Group = std::move(sorted), .Limit = -1};
}

void ModeGauges::Set(const std::shared_ptr<const GraphIndex>& index,
                     std::span<const std::pair<size_t, ChargeMode>> modes) const {
  if (modes.empty()) return;
  std::lock_guard own(mu_);
  // Every update of the vector holds its lock (see metrics::GaugeVec).
  std::lock_guard lock(*vec_.mu);
  // By owner, not by address: an index made after the cached one died may
  // have its address.
  if (cachedIndex_.owner_before(index) || index.owner_before(cachedIndex_)) {
    cachedIndex_ = index;
    byPosition_.assign(index->Size(), nullptr);
  }
  std::vector<Series> added;
  size_t next = 0;
  for (const auto& [position, mode] : modes) {
    prometheus::Gauge*& gauge = byPosition_[position];
    if (gauge == nullptr) gauge = &lookUp(index->Node(position), next, added);
    // Most devices keep their mode from one cycle to the next. Reading the
    // value is a plain load; storing it is a full memory barrier.
    if (gauge->Value() != static_cast<double>(mode)) gauge->Set(static_cast<double>(mode));
  }
  if (!added.empty()) remember(std::move(added));
}

prometheus::Gauge& ModeGauges::lookUp(const Device& device, size_t& next, std::vector<Series>& added) const {
  Series* series = find(device, next);
  if (series != nullptr && series->name == device.Config.Name) return *series->gauge;
  prometheus::Gauge& gauge =
      vec_.family->Add({{"id", device.ID}, {"name", device.Config.Name}, {"part", "charge_mode"}});
  if (series != nullptr) {
    *series = Series{device.ID, device.Config.Name, &gauge};
  } else {
    // Known from now on, but only after this call: adding to series_ now
    // would move the series that find walks.
    added.push_back(Series{device.ID, device.Config.Name, &gauge});
  }
  return gauge;
}

ModeGauges::Series* ModeGauges::find(const Device& device, size_t& next) const {
  // Devices in ascending order of id find theirs where the last one ended;
  // any other order, or a device new among known ones, takes a search.
  if (next < series_.size() && series_[next].id == device.ID) return &series_[next++];
  const auto it = std::ranges::lower_bound(series_, device.ID, std::less<>(), &Series::id);
  if (it == series_.end() || it->id != device.ID) return nullptr;
  next = static_cast<size_t>(it - series_.begin()) + 1;
  return &*it;
}

void ModeGauges::remember(std::vector<Series> added) const {
  std::ranges::sort(added, std::less<>(), &Series::id);
  const auto middle = static_cast<std::ptrdiff_t>(series_.size());
  series_.insert(series_.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  std::ranges::inplace_merge(series_, series_.begin() + middle, std::less<>(), &Series::id);
}

namespace {

// Finds the tags of charge controllers. Controllers are commonly named like
// their chargers, so asked in the order of the devices the tags come up in
// the order of the map as well: the tag after the last one found is tried
// first, one comparison instead of a search through thousands of ids.
class TagFinder {
 public:
  explicit TagFinder(const std::map<std::string, IdTag>& tags) : tags_(tags), next_(tags.begin()) {}

  // The tag of the controller, or none.
  const IdTag* Find(std::string_view controller) {
    const auto it =
        next_ != tags_.end() && next_->first == controller ? next_ : tags_.find(std::string(controller));
    if (it == tags_.end()) return nullptr;
    next_ = std::next(it);
    return &it->second;
  }

 private:
  const std::map<std::string, IdTag>& tags_;
  std::map<std::string, IdTag>::const_iterator next_;
};

// The mode of a device's session: the first "charge_mode" property of its
// tag, or the fallback when it has no tag or the tag no such property.
ChargeMode modeOf(std::string_view controller, TagFinder& tags, ChargeMode fallback) {
  if (controller.empty()) return fallback;
  const IdTag* tag = tags.Find(controller);
  if (tag == nullptr || !tag->Properties) return fallback;
  for (const auto& property : *tag->Properties) {
    // A tag that names a mode this strategy does not know means local, not the default.
    if (property && property->ID == "charge_mode") return ParseChargeMode(property->Content);
  }
  return fallback;
}

// The mode of every device that asks for current, by the tag of its session
// or the default, by position (0 for a device that asks for nothing); each
// one is also shown in the device gauge.
std::vector<int64_t> prioritizeDevices(const GraphData& data, const Params& params,
                                       const std::map<std::string, IdTag>& idTags, const ModeGauges& gauges) {
  const ChargeMode fallback = ParseChargeMode(params.DefaultChargeMode);
  TagFinder tags(idTags);
  std::vector<int64_t> modes(data.Index->Size(), 0);
  std::vector<std::pair<size_t, ChargeMode>> shown;
  for (size_t i = 0; i < data.Index->Size(); ++i) {
    const auto requested = data.Polled[i].RequestedCurrent;
    if (!requested || !(*requested > 0)) continue;
    const ChargeMode mode = modeOf(data.Index->ControllerId(i), tags, fallback);
    shown.emplace_back(i, mode);
    modes[i] = mode;
  }
  gauges.Set(data.Index, shown);
  return modes;
}

// Serves the charge modes one after the other, highest first, each across
// the whole site, from the two pools.
class Distribution {
 public:
  explicit Distribution(const GraphData& data) : site_(data) {}

  // Use is charged to the local pool first; only "now" (and the minimum of
  // "min_local") spill over into the grid pool.
  void Run(const std::vector<LevelDemands>& levels, double grid, double local) {
    for (const LevelDemands& level : levels) {
      site_.SetLevel(level);
      const int64_t mode = level.Priority;

      double minimumPool = mode == Local ? local : (mode == MinLocal || mode == Now) ? grid + local : 0.0;
      double usedByMinimums = 0;
      std::vector<Claimant> served = site_.DistributeMinimum(
          minimumPool, usedByMinimums, MinimumRule{.threePhaseOnly = true, .restOnlyAboveMinimum = true});
      // The pools after the minimums: use is charged to the local pool first.
      auto afterMinimums = [&](double used) {
        std::pair<double, double> pools{grid, local - used};
        if (pools.second < 0) {
          pools.first += pools.second;
          pools.second = 0;
        }
        return pools;
      };
      // What the rest may take. Battery takes nothing beyond a minimum of 0.
      auto restPool = [&](double used) {
        const auto [g, l] = afterMinimums(used);
        return (mode == Local || mode == MinLocal) ? l : mode == Now ? g + l : 0.0;
      };
      double usedByRest = distributeRest(served, restPool(usedByMinimums));
      // A charger the rest left below its floor is lifted to it from the rest
      // pool, or, when that cannot be, could not charge: what it holds goes
      // back to the pools it came from, for the others of the mode, first
      // for those still short of their floor.
      for (;;) {
        usedByRest += site_.LiftToFloor(served, restPool(usedByMinimums) - usedByRest);
        const Dropped dropped = site_.DropBelowFloor(served);
        if (dropped.count == 0) break;
        usedByMinimums -= dropped.minimum;
        usedByRest -= dropped.total - dropped.minimum;
        usedByRest += site_.LiftToFloor(served, restPool(usedByMinimums) - usedByRest);
        usedByRest += distributeRest(served, restPool(usedByMinimums) - usedByRest);
      }

      std::tie(grid, local) = afterMinimums(usedByMinimums);
      local -= usedByRest;
      if (mode == Now && local < 0) grid += local;
      if (local < 0) local = 0;
    }
  }

  // Rounded down, so that no target gives more than was distributed.
  TargetStates Targets() const { return site_.Targets(Rounding::Down); }

 private:
  // Raises the lowest targets of the served chargers that take part in the
  // rest first, a group of similar ones at a time, until a is used up (below
  // 0.5 A) or every charger has its demand or can take no more. Returns what
  // it used.
  double distributeRest(const std::vector<Claimant>& served, double a) {
    std::vector<Claimant> list;
    for (const Claimant& c : served) {
      if (c.takesRest) list.push_back(c);
    }
    double used = 0;
    std::vector<double> totals;
    std::vector<Claimant> group;
    std::vector<Move> moves;
    std::vector<uint8_t> settled;
    std::vector<double> totalCaps;
    std::vector<uint8_t> leaving;
    while (!list.empty() && std::round(a) > 0) {
      totals.clear();
      for (const Claimant& c : list) totals.push_back(c.target->Total);
      SimilarTargets similar = GroupSimilarTargets(totals);
      const double share = a / static_cast<double>(similar.Group.size());
      // In pre-order, as the fuses want the moves.
      std::ranges::sort(similar.Group);
      group.clear();
      for (const size_t i : similar.Group) group.push_back(list[i]);

      site_.StartPass(group, moves);
      settled.assign(group.size(), false);
      totalCaps.assign(group.size(), 0);
      for (size_t k = 0; k < group.size(); ++k) {
        const Claimant& c = group[k];
        Move& m = moves[k];
        if (!c.driver || !c.driver->DistributeCurrent()) {
          settled[k] = true;
          continue;
        }
        // A charger takes its demand on the phases it draws on, each up to
        // its maximum.
        const NodeLimits& limits = *c.limits;
        const double d = c.demand;
        PhaseValues cap{};
        double sumOfMaxima = 0;
        for (int x = 0; x < 3; ++x) {
          const double max = limits.RestMaximum(x);
          // Never below what the phase holds: a minimum above the phase's
          // part of the demand stays whole.
          cap[x] = std::min(max, std::max(d / limits.DrawCount, m.now[x]));
          sumOfMaxima += max;
        }
        totalCaps[k] = std::min(sumOfMaxima, d);

        // The low group rises by at most the step to the next target, so it
        // joins that target rather than overtaking it, and by at most its
        // share, so the pass stays within the pool. A charger whose
        // remaining demand is smaller still ends exactly at its demand.
        const double step = similar.Limit < 0 ? share : std::min(share, similar.Limit);
        const double inc = c.target->Total + step >= d ? d : step;
        for (int x = 0; x < 3; ++x) {
          const double rise = limits.Draws[x] ? inc / limits.DrawCount : 0.0;
          if (m.now[x] + rise >= cap[x]) {
            m.next[x] = cap[x];
            m.hit[x] = true;
          } else {
            m.next[x] = m.now[x] + rise;
          }
        }
      }
      const double delta = site_.FinishPass(group, moves);
      a -= delta;
      used += delta;
      const bool moved = std::ranges::any_of(moves, [](const Move& m) { return m.next != m.now; });

      // Settled: left the distribution, every phase at its cap or under a
      // full fuse, or the whole demand met.
      leaving.assign(list.size(), false);
      for (size_t k = 0; k < group.size(); ++k) {
        const Move& m = moves[k];
        if (settled[k] || (m.hit[0] && m.hit[1] && m.hit[2]) || group[k].target->Total >= totalCaps[k]) {
          leaving[similar.Group[k]] = true;
        }
      }
      size_t kept = 0;
      for (size_t i = 0; i < list.size(); ++i) {
        if (!leaving[i]) list[kept++] = list[i];
      }
      // A pass that neither moves current nor settles anyone would repeat forever.
      if (!moved && kept == list.size()) break;
      list.resize(kept);
    }
    return used;
  }

  SiteDistribution site_;
};

Result<TargetStates> calculateTargetState(const GraphData& data, double grid, double local,
                                          const std::vector<LevelDemands>& demands) {
  if (data.Index->Root() == kNoNode) return fail("no root device in graph");
  // Without the main meter the building's load is unknown: nothing to hand out.
  if (data.MeterStatus == MainMeterStatus::Silent) return ZeroTargets(data);
  Distribution distribution(data);
  distribution.Run(demands, grid, local);
  return distribution.Targets();
}

}  // namespace

Strategy::Strategy()
    : gauges_(metrics::NewGaugeVec("strategy_state_dynamic_charge_mode", {"variable", "part"})),
      modeGauges_(
          metrics::NewGaugeVec("strategy_state_dynamic_charge_mode_device_state", {"id", "name", "part"})) {}

Result<TargetStates> Strategy::Execute(const DeviceGraph& graph, std::optional<double> availableGridCurrent,
                                       const RawJson& parameters,
                                       const std::map<std::string, IdTag>& idTags) const {
  if (!availableGridCurrent) return fail("dynamic charge mode strategy requires available grid current");
  auto params = json::decode<Params>(parameters.text);
  if (!params) return fail("JSON unmarshal params", params.error());
  auto data = GetGraphData(graph);
  if (!data) return fail("get graph data", data.error());

  const AvailableCurrent available = GetAvailableCurrent(*data, *availableGridCurrent);
  metrics::UpdateGraphStateMetrics(gauges_, ToCurrentValues(data->Consumed), ToCurrentValues(data->ConsumedOther),
                                   ToCurrentValues(data->ProducedGreen), ToCurrentValues(data->ProducedOther));
  metrics::UpdateCurrent(gauges_, "availableTotal", ToCurrentValues(available.Total));
  metrics::UpdateCurrent(gauges_, "availableLocal", ToCurrentValues(available.Local));
  metrics::UpdateCurrent(gauges_, "availableGrid", ToCurrentValues(available.Grid));

  const std::vector<int64_t> modes = prioritizeDevices(*data, *params, idTags, modeGauges_);
  const std::vector<LevelDemands> demands = CalculateLevelDemands(*data, modes);
  // Only the totals of the pools are distributed.
  return calculateTargetState(*data, available.Grid.Total, available.Local.Total, demands);
}

}  // namespace loadwarden::strategy::dynamicchargemode
