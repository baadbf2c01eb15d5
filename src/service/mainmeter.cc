// The service's view of the main meter's safe state: while the strategy holds
// the controllable devices at 0 A because the main meter has been silent for
// too long, the operator sees one warning when it starts, one when it ends,
// and a gauge in between.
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
  if (silent) {
    silentMainMeterId_ = configuredMainMeter(graph);
    logger_->warn("Main meter silent: limiting controllable devices to 0 A", {{"deviceId", silentMainMeterId_}});
  } else {
    logger_->warn("Main meter safe state ended: distributing current again", {{"deviceId", silentMainMeterId_}});
  }
}

}  // namespace loadwarden::service
