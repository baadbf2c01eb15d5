// What the service needs from the world around it: where its configuration
// and ID tags come from and are kept, and where states go. The backend and the
// local files implement these; tests put mocks in their place.
#pragma once

#include <map>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/records.h"

namespace loadwarden::service {

// The backend publisher's answer while it pauses after connection failures:
// "backoff". Not a failure worth logging; recognised with is().
extern const Error ErrBackoff;

// The site configuration as the backend has it.
class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  virtual Result<SiteConfiguration> GetConfig(const Context& ctx, const std::string& siteId) = 0;
};

// The local copy of the site configuration.
class ConfigStorage {
 public:
  virtual ~ConfigStorage() = default;
  virtual Result<SiteConfiguration> LoadConfig() = 0;
  virtual Result<void> StoreConfig(const SiteConfiguration& configuration) = 0;
};

// The authorised ID tags as the backend has them, by tag id.
class IdTagProvider {
 public:
  virtual ~IdTagProvider() = default;
  virtual Result<IdTags> GetIdTags(const Context& ctx, const std::string& siteId) = 0;
};

// The local copy of the authorised ID tags, by tag id.
class IdTagStorage {
 public:
  virtual ~IdTagStorage() = default;
  virtual Result<IdTags> LoadIdTags() = 0;
  virtual Result<void> StoreIdTags(const IdTags& tags) = 0;
};

using DeviceStates = std::map<std::string, DeviceState>;
using DeviceMetadatas = std::map<std::string, DeviceMetadata>;

// Where device states, metadata and heartbeats go. Safe for concurrent use.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual Result<void> PublishDeviceState(const Context& ctx, const DeviceStates& states) = 0;
  virtual Result<void> PublishDeviceMetadata(const Context& ctx, const DeviceMetadatas& metadata) = 0;
  virtual Result<void> PublishHeartbeat(const Context& ctx, const Heartbeat& heartbeat) = 0;
};

// What the backend can ask of a running site; the service answers.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Fetches the site configuration from the backend and applies it.
  virtual void PullConfig(const Context& ctx) = 0;
  // The identity of a device being configured, read through its driver.
  virtual Result<DeviceMetadata> TestDevice(const Context& ctx, const std::string& id,
                                            const DeviceConfiguration& configuration) = 0;
  // Remembers which ID tag started charging at a charge controller.
  virtual Result<void> TransactionStarted(const Context& ctx, const std::string& evseControllerId,
                                          const std::string& idTag) = 0;
};

}  // namespace loadwarden::service
