// Sends device states, metadata and heartbeats to the backend: one message
// per call on the exchange "sitegrid", nothing awaited. After failures it
// refuses to try again for a growing pause (ErrBackoff) so that an absent
// broker costs neither it nor the site anything.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "backend/amqp/connection.h"
#include "core/backoff.h"
#include "log/logger.h"
#include "service/collaborators.h"

namespace loadwarden::backend::publisher {

inline constexpr const char* kExchange = "sitegrid";
inline constexpr const char* kDeviceStateKey = "tavro.sitegrid.device-state-update";
inline constexpr const char* kDeviceMetadataKey = "tavro.sitegrid.device-metadata-update";
inline constexpr const char* kHeartbeatKey = "tavro.sitegrid.heartbeat";

class Publisher final : public service::Publisher {
 public:
  // Connects at the first publish. backoff is the pause policy, usually
  // 2 minutes at most, 15 s per failure, last try now.
  Publisher(log::LoggerPtr logger, std::string url, Backoff backoff);

  Result<void> PublishDeviceState(const Context& ctx, const service::DeviceStates& states) override;
  Result<void> PublishDeviceMetadata(const Context& ctx, const service::DeviceMetadatas& metadata) override;
  Result<void> PublishHeartbeat(const Context& ctx, const Heartbeat& heartbeat) override;

 private:
  Result<void> publish(const Context& ctx, const std::string& routingKey, const Result<std::string>& body);
  Result<void> send(const Context& ctx, const std::string& routingKey, const Result<std::string>& body);

  const log::LoggerPtr logger_;
  const std::string url_;
  std::mutex mu_;  // one publish at a time: only one dials, only one touches the back-off
  std::shared_ptr<amqp::Connection> conn_;
  Backoff backoff_;
};

}  // namespace loadwarden::backend::publisher
