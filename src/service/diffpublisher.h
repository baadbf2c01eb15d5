// Publishes only what changed: a device's state or metadata goes to the
// backend when it differs from what was last published successfully there.
#pragma once

#include <memory>
#include <mutex>

#include "service/collaborators.h"

namespace loadwarden::service {

class DiffPublisher final : public Publisher {
 public:
  explicit DiffPublisher(std::shared_ptr<Publisher> backend) : backend_(std::move(backend)) {}

  // Sends the devices whose state differs from the last successful publish;
  // on success the whole input becomes the new reference, on failure the
  // reference stays so the same devices count as changed next time.
  Result<void> PublishDeviceState(const Context& ctx, const DeviceStates& states) override;
  Result<void> PublishDeviceMetadata(const Context& ctx, const DeviceMetadatas& metadata) override;
  // Passed on unchanged.
  Result<void> PublishHeartbeat(const Context& ctx, const Heartbeat& heartbeat) override;

 private:
  std::shared_ptr<Publisher> backend_;
  std::mutex mu_;  // guards both caches and serialises all state and metadata publishing
  DeviceStates states_;
  DeviceMetadatas metadata_;
};

}  // namespace loadwarden::service
