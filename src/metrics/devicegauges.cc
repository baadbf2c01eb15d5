#include "metrics/devicegauges.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

namespace loadwarden::metrics {

namespace {

constexpr std::array<const char*, 9> kStateParts = {
    "requested_current", "ac3_power_total", "ac3_power_l1",   "ac3_power_l2",      "ac3_power_l3",
    "ac3_current_l1",    "ac3_current_l2",  "ac3_current_l3", "ac3_current_total",
};
constexpr std::array<const char*, 4> kTargetParts = {"ac3_l1", "ac3_l2", "ac3_l3", "ac3_total"};

}  // namespace

// Each handle is guarded by its vector's lock, and is null while its series
// does not exist.
struct DeviceSeries {
  std::array<prometheus::Gauge*, kStateParts.size()> State{};
  std::array<prometheus::Gauge*, kTargetParts.size()> Target{};
  prometheus::Gauge* Failures = nullptr;
};

namespace {

// The device gauges and the series of every device (id and name) any graph
// has had. A device that leaves the configuration keeps its series in the
// registry, so its record stays here as well. Never destroyed, like the
// registry: tasks still running while the process exits may update a gauge.
struct SeriesBook {
  DeviceGauges gauges;
  std::mutex mu;  // guards series; taken before any vector's lock
  std::map<std::pair<std::string, std::string>, DeviceSeries> series;
};

SeriesBook& book() {
  static SeriesBook* const instance =
      new SeriesBook{.gauges = {
                         .TargetState = NewGaugeVec("device_target_state", {"id", "name", "part"}),
                         .State = NewGaugeVec("device_state", {"id", "name", "part"}),
                         .Failures = NewGaugeVec("device_failures", {"id", "name"}),
                     }};
  return *instance;
}

prometheus::Labels partLabels(const Device& device, const char* part) {
  return {{"id", device.ID}, {"name", device.Config.Name}, {"part", part}};
}

prometheus::Labels deviceLabels(const Device& device) { return {{"id", device.ID}, {"name", device.Config.Name}}; }

// The series with these labels, or null; the caller holds the vector's lock.
prometheus::Gauge* existing(const GaugeVec& vec, const prometheus::Labels& labels) {
  return vec.family->Has(labels) ? &vec.family->Add(labels) : nullptr;
}

// Sets the series to value, adding it with labels() if needed; an absent
// value removes it. The caller holds the vector's lock.
template <class Labels>
void setSeries(const GaugeVec& vec, prometheus::Gauge*& series, std::optional<double> value, Labels labels) {
  if (value) {
    if (series == nullptr) series = &vec.family->Add(labels());
    series->Set(*value);
  } else if (series != nullptr) {
    vec.family->Remove(series);
    series = nullptr;
  }
}

// A graph the caller keeps alive for as long as the pointer is used.
std::shared_ptr<const DeviceGraph> borrowed(const DeviceGraph& graph) {
  return std::shared_ptr<const DeviceGraph>(std::shared_ptr<const void>(), &graph);
}

void requireVector(const GaugeVec& vec, const GaugeVec& expected) {
  if (vec.family != expected.family) {
    std::fprintf(stderr, "metrics: %s is not the device gauge %s\n",
                 vec.family == nullptr ? "an unregistered vector" : vec.family->GetName().c_str(),
                 expected.family->GetName().c_str());
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace

DeviceGauges NewDeviceGauges() { return book().gauges; }

GraphGauges::GraphGauges(std::shared_ptr<const DeviceGraph> graph)
    : graph_(std::move(graph)), gauges_(NewDeviceGauges()) {
  SeriesBook& b = book();
  nodes_.reserve(graph_->Devices().size());
  std::lock_guard lock(b.mu);
  std::scoped_lock vectors(*gauges_.TargetState.mu, *gauges_.State.mu, *gauges_.Failures.mu);
  for (const auto& [id, device] : graph_->Devices()) {
    auto [it, added] = b.series.try_emplace({id, device->Config.Name});
    DeviceSeries& series = it->second;
    if (added) {
      // Only the book sets these series, so a device new to it has none; but
      // should it have some, they are found rather than left behind.
      for (size_t i = 0; i < kStateParts.size(); ++i) {
        series.State[i] = existing(gauges_.State, partLabels(*device, kStateParts[i]));
      }
      for (size_t i = 0; i < kTargetParts.size(); ++i) {
        series.Target[i] = existing(gauges_.TargetState, partLabels(*device, kTargetParts[i]));
      }
      series.Failures = existing(gauges_.Failures, deviceLabels(*device));
    }
    nodes_.push_back({device.get(), &series});
  }
}

void GraphGauges::UpdateFailures(const std::map<std::string, Backoff>& failureRecords) const {
  const GaugeVec& vec = gauges_.Failures;
  std::lock_guard lock(*vec.mu);
  // Both ascending by id: one walk through the records.
  auto record = failureRecords.begin();
  for (const Node& node : nodes_) {
    const std::string& id = node.device->ID;
    while (record != failureRecords.end() && record->first < id) ++record;
    std::optional<double> count;
    if (record != failureRecords.end() && record->first == id) count = static_cast<double>(record->second.FailCount);
    setSeries(vec, node.series->Failures, count, [&] { return deviceLabels(*node.device); });
  }
}

void GraphGauges::UpdateState() const {
  const GaugeVec& vec = gauges_.State;
  std::lock_guard lock(*vec.mu);
  for (const Node& node : nodes_) {
    // One read of the node, so all series of a device come from the same poll.
    const auto poll = node.device->Poll();
    const DeviceState& state = poll->State;
    const auto set = [&](size_t part, std::optional<double> value) {
      setSeries(vec, node.series->State[part], value, [&] { return partLabels(*node.device, kStateParts[part]); });
    };
    set(0, state.RequestedCurrent);

    const auto& reading = state.PowerReading;
    if (reading && !reading->AC) continue;  // a DC reading says nothing about the AC parts
    // Without a reading (a failed poll) every part is absent, so every series goes.
    const ThreePhasePowerReading ac = reading ? *reading->AC : ThreePhasePowerReading{};
    const std::optional<double> parts[] = {
        ac.Power.Total, ac.Power.L1,   ac.Power.L2,   ac.Power.L3,
        ac.Current.L1,  ac.Current.L2, ac.Current.L3, ac.Current.Total(),
    };
    static_assert(std::size(parts) + 1 == kStateParts.size());
    for (size_t i = 0; i < std::size(parts); ++i) set(i + 1, parts[i]);
  }
}

void GraphGauges::UpdateTargets(const TargetStates& targets) const {
  const GaugeVec& vec = gauges_.TargetState;
  std::lock_guard lock(*vec.mu);
  // Both ascending by id: one walk through the nodes.
  auto node = nodes_.begin();
  for (const auto& [id, target] : targets) {
    while (node != nodes_.end() && node->device->ID < id) ++node;
    if (node == nodes_.end() || node->device->ID != id) continue;
    const std::optional<double> parts[] = {target.CurrentPhase1, target.CurrentPhase2, target.CurrentPhase3,
                                           target.CurrentTotal};
    static_assert(std::size(parts) == kTargetParts.size());
    for (size_t i = 0; i < std::size(parts); ++i) {
      setSeries(vec, node->series->Target[i], parts[i], [&] { return partLabels(*node->device, kTargetParts[i]); });
    }
  }
}

void UpdateFailureMetrics(const GaugeVec& vec, const DeviceGraph& graph,
                          const std::map<std::string, Backoff>& failureRecords) {
  requireVector(vec, NewDeviceGauges().Failures);
  GraphGauges(borrowed(graph)).UpdateFailures(failureRecords);
}

void UpdateStateMetrics(const GaugeVec& vec, const DeviceGraph& graph) {
  requireVector(vec, NewDeviceGauges().State);
  GraphGauges(borrowed(graph)).UpdateState();
}

void UpdateTargetStateMetrics(const GaugeVec& vec, const DeviceGraph& graph, const TargetStates& targets) {
  requireVector(vec, NewDeviceGauges().TargetState);
  GraphGauges(borrowed(graph)).UpdateTargets(targets);
}

}  // namespace loadwarden::metrics
