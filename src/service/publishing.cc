// States, metadata and the heartbeat on their way to the backend.
#include "core/clock.h"
#include "service/diffpublisher.h"
#include "service/service.h"

namespace loadwarden::service {
namespace {

// Sends only the entries of input that are new or differ from cache, and replaces cache once send
// has succeeded. With cache {a:1, b:2} and input {a:1, b:3}, only b:3 goes out. An id missing from
// input is not sent; it just drops out of the cache.
template <class Map, class Send>
Result<void> publishChanges(std::mutex& mu, Map& cache, const Map& input, Send send) {
  // Held across send too, so that two calls cannot compare against the same old cache or store
  // their inputs in another order than they were sent.
  std::lock_guard lock(mu);
  Map changed;
  for (const auto& [id, value] : input) {
    auto it = cache.find(id);
    if (it == cache.end() || !(it->second == value)) changed.emplace(id, value);
  }
  if (changed.empty()) return {};
  // A failed send leaves the cache as it was, so the unsent entries still count as changed at the
  // next call.
  if (auto sent = send(changed); !sent) return sent;
  cache = input;
  return {};
}

}  // namespace

Result<void> DiffPublisher::PublishDeviceState(const Context& ctx, const DeviceStates& states) {
  return publishChanges(mu_, states_, states,
                        [&](const DeviceStates& changed) { return backend_->PublishDeviceState(ctx, changed); });
}

Result<void> DiffPublisher::PublishDeviceMetadata(const Context& ctx, const DeviceMetadatas& metadata) {
  return publishChanges(mu_, metadata_, metadata, [&](const DeviceMetadatas& changed) {
    return backend_->PublishDeviceMetadata(ctx, changed);
  });
}

// Goes straight to the backend without taking mu_, so a slow state or metadata send does not hold
// it up.
Result<void> DiffPublisher::PublishHeartbeat(const Context& ctx, const Heartbeat& heartbeat) {
  return backend_->PublishHeartbeat(ctx, heartbeat);
}

void Service::publishUpdates(const Context& ctx) {
  const SnapshotPtr snap = snapshot();
  DeviceStates states;
  DeviceMetadatas metadata;
  for (const auto& [id, node] : snap->graph->Devices()) {
    const auto poll = node->Poll();  // one consistent state and metadata per device
    states.emplace(id, poll->State);
    metadata.emplace(id, poll->Metadata);
  }
  // The count covers all devices of the snapshot, not just the changed ones. ErrBackoff is not
  // logged, and a failure here does not stop the metadata below.
  if (auto sent = publisher_->PublishDeviceState(ctx, states); sent) {
    logger_->debug("Published device states", {{"count", states.size()}});
  } else if (!is(sent.error(), ErrBackoff)) {
    logger_->error("Failed to publish device states", {{"error", sent.error()}});
  }
  if (auto sent = publisher_->PublishDeviceMetadata(ctx, metadata); sent) {
    logger_->debug("Published device metadata", {{"count", metadata.size()}});
  } else if (!is(sent.error(), ErrBackoff)) {
    logger_->error("Failed to publish device metadata", {{"error", sent.error()}});
  }
}

void Service::sendHeartbeat(const Context& ctx) {
  const Heartbeat heartbeat{.ProjectID = siteId_, .Timestamp = Now()};
  if (auto sent = publisher_->PublishHeartbeat(ctx, heartbeat); !sent && !is(sent.error(), ErrBackoff)) {
    logger_->error("sendHeartbeat: Failed to publish heartbeat", {{"error", sent.error()}});
  }
}

}  // namespace loadwarden::service
