// The second half of a cycle: the strategy turns the polled graph into
// targets, the targets are checked against every fuse of the tree, and each
// device gets its own.

#include <exception>

#include "core/clock.h"
#include "core/records.h"
#include "metrics/devicegauges.h"
#include "service/service.h"

namespace loadwarden::service {

void Service::pollAndControlDevices(const Context& ctx) {
  const Timestamp start = Now();
  const SnapshotPtr snap = snapshot();
  const SiteConfiguration& config = snap->config;
  pollDevices(ctx, snap);

  const strategy::Strategy* strategy = env_.strategies->Find(config.Strategy);
  if (strategy == nullptr) {
    logger_->error("Failed to execute strategy: invalid strategy", {{"strategy", config.Strategy}});
    return;
  }
  const auto idTags = getAuthenticatedIdTags();
  auto targets = strategy->Execute(*snap->graph, config.AvailableGridCurrent, config.StrategyParameters, idTags);
  if (!targets) {
    logger_->error("Failed to execute strategy", {{"error", targets.error()}});
    return;
  }
  followMainMeter(*snap->graph, start);
  if (config.CollectMetrics) {
    snap->gauges->UpdateFailures(snap->failures->copy());
    snap->gauges->UpdateState();
    snap->gauges->UpdateTargets(*targets);
  }
  logger_->debug("Successfully executed strategy", {{"strategy", config.Strategy}});
  if (auto valid = validateTargetState(*targets, *snap->graph); !valid) {
    logger_->error("Invalid target state detected", {{"error", valid.error()}});
    return;
  }
  if (config.DryRun) return;
  applyTargetState(ctx, snap, *targets);
  logger_->debug("Applied target state to devices");
}

std::map<std::string, IdTag> Service::getAuthenticatedIdTags() {
  std::map<std::string, IdTag> authorised;
  std::vector<std::pair<std::string, std::string>> unknown;  // logged after the lock is released
  {
    std::lock_guard lock(tagsMu_);
    for (const auto& [controller, tagId] : idTagsByController_) {
      auto it = idTags_.find(tagId);
      if (it == idTags_.end()) {
        unknown.emplace_back(tagId, controller);
      } else {
        authorised.emplace(controller, it->second);
      }
    }
  }
  for (const auto& [tagId, controller] : unknown) {
    logger_->error("getAuthenticatedIdTags: unknown id tag", {{"idTag", tagId}, {"evseControllerId", controller}});
  }
  return authorised;
}

void Service::applyTargetState(const Context& ctx, const SnapshotPtr& snap, const TargetStates& targets) {
  WaitGroup group;
  for (const auto& [id, target] : targets) {
    group.add();
    env_.pool->go([self = shared_from_this(), ctx, snap, &id, &target, &group] {
      self->applyOne(ctx, *snap, id, target);
      group.done();
    });
  }
  group.wait();
}

void Service::applyOne(const Context& ctx, const Snapshot& snap, const std::string& id,
                       const TargetDeviceState& target) {
  auto panicked = [&](std::string_view what) {
    logger_->error("Panic while applying target state to device",
                   {{"error", what}, {"deviceId", id}, {"stacktrace", log::Bytes{stackTrace()}}});
  };
  try {
    const driver::DriverPtr instance = snap.drivers->find(id);
    if (!instance) {
      logger_->error("Strategy produced target state for a device without a driver", {{"deviceId", id}});
      return;
    }
    if (auto applied = instance->ApplyTargetState(ctx, target); !applied) {
      logger_->error("Failed to apply target state for device", {{"error", applied.error()}, {"deviceId", id}});
      return;
    }
    logger_->debug("Applied target state to device", {{"deviceId", id}});
  } catch (const std::exception& e) {
    panicked(e.what());
  } catch (...) {
    panicked("unknown exception");
  }
}

}  // namespace loadwarden::service
