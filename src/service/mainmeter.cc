// The service's view of the main meter's safe state: while the strategy holds
// the controllable devices at 0 A because the main meter has been silent for
// too long, the operator sees one warning when it starts, one when it ends,
// and a gauge in between. A main meter that can never leave that state, its
// driver reporting no phase currents, is named with its reason once per
// configuration.
#include <utility>
#include <vector>

#include "core/graph.h"
#include "metrics/sitegauges.h"
#include "service/service.h"
#include "strategy/graphdata.h"

namespace loadwarden::service {

namespace {

// The device configured as main meter; the first by id should there be
// several.
std::string configuredMainMeter(const DeviceGraph& graph) {
  for (const auto& [id, device] : graph.Devices()) {
    if (device->Config.IsMainMeter) return id;
  }
  return {};
}

}  // namespace

void Service::checkMainMeterCurrents(const SnapshotPtr& snap) {
  // A cycle that overlapped a configuration change speaks for the old one:
  // checking it now would have the new one checked and told again.
  if (snap != snapshot()) return;
  std::lock_guard lock(mainMeterCheckMu_);
  // The weak pointer keeps the control block of the snapshot checked last,
  // so no later snapshot can pass for it.
  if (!mainMeterChecked_.owner_before(snap) && !snap.owner_before(mainMeterChecked_)) return;
  std::vector<std::pair<const Device*, Error>> unable;
  for (const auto& [id, device] : snap->graph->Devices()) {
    if (!device->Config.IsMainMeter) continue;
    const driver::DriverPtr instance = snap->drivers->find(id);
    // Not made yet, or its Init failed (its poll says why): asked again next cycle.
    if (!instance) return;
    if (auto reports = instance->ReportsPhaseCurrents(); !reports) unable.emplace_back(device.get(), reports.error());
  }
  mainMeterChecked_ = snap;
  for (const auto& [device, reason] : unable) {
    logger_->error("Main meter cannot measure the site: its driver reports no phase currents",
                   {{"error", reason},
                    {"deviceId", device->ID},
                    {"deviceName", device->Config.Name},
                    {"driver", device->Config.DriverType}});
  }
}

void Service::followMainMeter(const DeviceGraph& graph, const Timestamp& cycleStart) {
  const strategy::MainMeterWatch::Verdict latest = strategy::IndexOf(graph)->MainMeter().Latest();
  // Only a verdict of this cycle or a newer one counts: a strategy that does
  // not balance the site (DEMO) leaves the watch as an earlier strategy left
  // it, and no device is held at 0 A then.
  const bool silent = latest.Status == strategy::MainMeterStatus::Silent && !latest.At.before(cycleStart);

  std::lock_guard lock(mainMeterMu_);
  if (silent == mainMeterSilent_) return;
  mainMeterSilent_ = silent;
  metrics::UpdateMainMeterSilentGauge(mainMeterSilentGauge_, silent);
  silentSince_.reset();
  if (silent) {
    silentSince_ = latest.At;
    silentMainMeterId_ = configuredMainMeter(graph);
    logger_->warn("Main meter silent: limiting controllable devices to 0 A", {{"deviceId", silentMainMeterId_}});
  } else {
    logger_->warn("Main meter safe state ended: distributing current again", {{"deviceId", silentMainMeterId_}});
  }
}

}  // namespace loadwarden::service
