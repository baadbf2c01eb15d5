#include "status/gauges.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/histogram.h>

#include "metrics/gauges.h"

namespace loadwarden::status {

namespace {

constexpr std::array<const char*, 3> kPhases = {"l1", "l2", "l3"};

// Outcomes that leave the chargers' limits as they were.
constexpr std::array<Outcome, 4> kNotApplied = {Outcome::DryRun, Outcome::InvalidStrategy, Outcome::StrategyError,
                                               Outcome::InvalidTargetState};

// A cycle takes from some 10 ms (a few chargers, no slow devices) to tens of
// seconds on a small ARM controller whose devices time out; the buckets are
// close where a healthy site is and coarse where only "too slow" matters.
const prometheus::Histogram::BucketBoundaries kCycleBuckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                               2.5,  5,     10,   20,  30};

// The series of one fuse node per site phase, null while absent.
struct PhaseSeries {
  std::array<prometheus::Gauge*, 3> Max{};
  std::array<prometheus::Gauge*, 3> Load{};
};

// The instruments and the series of the fuse nodes of the newest record.
// Never destroyed, like the registry: a cycle may still end while the
// process exits.
//
// A fuse node that leaves the configuration loses its series at the next
// record rather than keeping its last values as the device gauges do: a fuse
// drawn at a stale load against its maximum looks like a live one. It is
// cheap, as the series are found through handles kept here, and safe, as
// only this code adds or removes them, under mu and the vectors' locks.
// Cycles of an old and a new configuration may overlap; the record that
// ends last sets the gauges until the next one.
struct Instruments {
  metrics::GaugeVec NodeMax = metrics::NewGaugeVec(
      "site_node_max_amperes", {"id", "name", "phase"},
      "The maximum current of a fuse node on a site phase, in amperes; no series for a phase without one");
  metrics::GaugeVec NodeLoad = metrics::NewGaugeVec(
      "site_node_load_amperes", {"id", "name", "phase"},
      "The current through a fuse node on a site phase as the last control cycle reckoned it, in amperes");
  metrics::GaugeVec GridMax = metrics::NewGaugeVec(
      "site_grid_max_amperes", {"phase"},
      "The grid connection's limit per site phase, in amperes; no series when none is configured");
  metrics::GaugeVec GridLoad =
      metrics::NewGaugeVec("site_grid_load_amperes", {"phase"},
                           "The site's draw from the grid per site phase as the last control cycle reckoned it, in amperes");

  prometheus::Histogram& CycleDuration =
      prometheus::BuildHistogram()
          .Name("site_cycle_duration_seconds")
          .Help("How long the control cycles took, from their start to their record")
          .Register(*metrics::DefaultRegistry())
          .Add({}, kCycleBuckets);
  prometheus::Counter& Cycles = prometheus::BuildCounter()
                                    .Name("site_cycles_total")
                                    .Help("Control cycles that ended")
                                    .Register(*metrics::DefaultRegistry())
                                    .Add({});
  prometheus::Family<prometheus::Counter>& NotApplied =
      prometheus::BuildCounter()
          .Name("site_cycles_not_applied_total")
          .Help("Control cycles whose targets were not written, by reason")
          .Register(*metrics::DefaultRegistry());
  prometheus::Family<prometheus::Counter>& WriteFailures =
      prometheus::BuildCounter()
          .Name("device_write_failures_total")
          .Help("Target writes to a device that failed")
          .Register(*metrics::DefaultRegistry());

  // By outcome; null for Applied. Every reason is there from the start, at
  // 0, so that rate() and increase() see its first cycle.
  std::array<prometheus::Counter*, 5> NotAppliedBy{};

  std::mutex mu;  // guards the handles below; taken before the vectors' locks
  std::map<std::pair<std::string, std::string>, PhaseSeries> Nodes;  // by (id, name)
  PhaseSeries Grid;

  Instruments() {
    for (Outcome outcome : kNotApplied) {
      NotAppliedBy[static_cast<size_t>(outcome)] = &NotApplied.Add({{"reason", OutcomeName(outcome)}});
    }
  }
};

Instruments& instruments() {
  static Instruments* const instance = new Instruments;
  return *instance;
}

// Sets series to value, adding it with labels if needed; an absent value
// removes it. The caller holds vec's lock.
void setSeries(const metrics::GaugeVec& vec, prometheus::Gauge*& series, std::optional<double> value,
               const prometheus::Labels& labels) {
  if (value) {
    if (series == nullptr) series = &vec.family->Add(labels);
    series->Set(*value);
  } else if (series != nullptr) {
    vec.family->Remove(series);
    series = nullptr;
  }
}

// Sets the three phases' max and load series of one node (or the grid);
// maxes[i] absent removes that phase's max. Extra labels go before "phase".
void setPhases(const metrics::GaugeVec& maxVec, const metrics::GaugeVec& loadVec, PhaseSeries& series,
               const std::array<std::optional<double>, 3>& maxes, const std::array<FusePhase, 3>& phases,
               const prometheus::Labels& labels) {
  for (size_t i = 0; i < kPhases.size(); ++i) {
    prometheus::Labels withPhase = labels;
    withPhase.emplace("phase", kPhases[i]);
    setSeries(maxVec, series.Max[i], maxes[i], withPhase);
    setSeries(loadVec, series.Load[i], phases[i].Load, withPhase);
  }
}

void removePhases(const metrics::GaugeVec& maxVec, const metrics::GaugeVec& loadVec, PhaseSeries& series) {
  for (size_t i = 0; i < kPhases.size(); ++i) {
    setSeries(maxVec, series.Max[i], std::nullopt, {});
    setSeries(loadVec, series.Load[i], std::nullopt, {});
  }
}

}  // namespace

void RecordCycle(const Site& site) {
  Instruments& in = instruments();
  if (site.LastCycle) {
    in.CycleDuration.Observe(std::max(0.0, site.LastCycle->DurationSeconds));
    in.Cycles.Increment();
    if (prometheus::Counter* notApplied = in.NotAppliedBy.at(static_cast<size_t>(site.LastCycle->Result))) {
      notApplied->Increment();
    }
  }

  std::scoped_lock lock(in.mu, *in.NodeMax.mu, *in.NodeLoad.mu, *in.GridMax.mu, *in.GridLoad.mu);
  std::map<std::pair<std::string, std::string>, PhaseSeries> nodes;
  for (const Node& node : site.Nodes) {
    if (node.Kind != NodeKind::Fuse) continue;
    std::pair<std::string, std::string> key{node.Id, node.Name};
    if (nodes.contains(key)) continue;  // ids are unique in a configuration; a repeat has no series of its own
    PhaseSeries series;
    if (auto kept = in.Nodes.extract(key)) series = kept.mapped();
    std::array<std::optional<double>, 3> maxes;
    for (size_t i = 0; i < maxes.size(); ++i) maxes[i] = node.Phases[i].Max;
    setPhases(in.NodeMax, in.NodeLoad, series, maxes, node.Phases, {{"id", node.Id}, {"name", node.Name}});
    nodes.emplace(std::move(key), series);
  }
  // What is left are the nodes this record no longer has.
  for (auto& [key, series] : in.Nodes) removePhases(in.NodeMax, in.NodeLoad, series);
  in.Nodes = std::move(nodes);

  // A phase's own maximum is the limit on it; the limit per phase stands in
  // where a record gives only that.
  const Grid& grid = site.GridConnection;
  std::array<std::optional<double>, 3> gridMaxes;
  for (size_t i = 0; i < gridMaxes.size(); ++i) gridMaxes[i] = grid.Phases[i].Max ? grid.Phases[i].Max : grid.Limit;
  setPhases(in.GridMax, in.GridLoad, in.Grid, gridMaxes, grid.Phases, {});
}

void RecordWriteFailure(const std::string& id, const std::string& name) {
  // Counters are never removed, so adding and incrementing need no lock of
  // ours: the family and the counter guard themselves.
  instruments().WriteFailures.Add({{"id", id}, {"name", name}}).Increment();
}

}  // namespace loadwarden::status
