// What the backend asks of the service: a new configuration, a device test,
// and the start of a charging transaction.
#include "service/service.h"

namespace loadwarden::service {
namespace {

// Whether the devices must start over: another root, or any device added,
// removed or configured differently (raw parameters byte for byte).
bool devicesChanged(const SiteConfiguration& current, const SiteConfiguration& next) {
  static const DeviceConfigurationMap kNone;
  // A missing device map counts as an empty one, so going from one to the other is no change.
  return current.RootDeviceID != next.RootDeviceID ||
         current.DeviceConfigurations.value_or(kNone) != next.DeviceConfigurations.value_or(kNone);
}

}  // namespace

void Service::PullConfig(const Context& ctx) {
  auto received = collaborators_.configProvider->GetConfig(ctx, siteId_);
  if (!received) {
    logger_->error("PullConfig: Failed to get config from backend", {{"error", received.error()}});
    return;
  }
  logger_->debug("PullConfig: Got new config from backend");
  {
    // Held from the copy to the swap, so that two pulls cannot both start from the same snapshot
    // and one undo the other. The fetch above and the store below stay outside, because snapshot()
    // waits for this lock.
    std::lock_guard lock(snapshotMu_);
    // Copies the shared pointers, so graph, drivers and failure records carry over unless they are
    // replaced below. The old snapshot itself is never altered, as running tasks may still hold
    // it.
    auto next = std::make_shared<Snapshot>(*snapshot_);
    if (devicesChanged(snapshot_->config, *received)) {
      logger_->debug("PullConfig: Device configuration has changed");
      next->graph = buildGraph(*received, *logger_);
      next->gauges = std::make_shared<const metrics::GraphGauges>(next->graph);
      next->drivers = std::make_shared<DriverMap>();
      next->failures = std::make_shared<FailureMap>();
    }
    // Only the copy in use gets default intervals; the one stored below stays as received.
    next->config = withDefaultIntervals(*received);
    snapshot_ = std::move(next);
  }
  // A failed store does not undo the swap: the new configuration stays in use.
  if (auto stored = collaborators_.configStorage->StoreConfig(*received); !stored) {
    logger_->error("PullConfig: Failed to store config", {{"error", stored.error()}});
  } else {
    logger_->debug("PullConfig: Stored config");
  }
}

Result<DeviceMetadata> Service::TestDevice(const Context& ctx, const std::string& id,
                                           const DeviceConfiguration& configuration) {
  // Holding the snapshot keeps its driver map alive even if PullConfig swaps in another meanwhile.
  const SnapshotPtr snap = snapshot();
  auto instance = getDriverInstance(ctx, *snap->drivers, id, configuration.DriverType, configuration.DriverParams);
  if (!instance) return fail("get driver", instance.error());
  auto metadata = (*instance)->GetDeviceMetadata(ctx);
  if (!metadata) return fail("get device metadata", metadata.error());
  return metadata;
}

Result<void> Service::TransactionStarted(const Context&, const std::string& evseControllerId,
                                         const std::string& idTag) {
  // An empty id is only warned about; the call goes on and succeeds. A later transaction at the
  // same controller replaces the earlier tag.
  if (evseControllerId.empty()) logger_->warn("TransactionStarted: empty evseControllerId", {{"idTag", idTag}});
  {
    std::lock_guard lock(tagsMu_);
    idTagsByController_[evseControllerId] = idTag;
  }
  logger_->debug("TransactionStarted", {{"evseControllerId", evseControllerId}});
  return {};
}

}  // namespace loadwarden::service
