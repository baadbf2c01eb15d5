// What the service needs from the world around it: where its configuration
// and ID tags come from and are kept, and where states go. The backend and the
// local files implement these; tests put mocks in their place.
#pragma once

#include "core/error.h"
#include "core/records.h"

namespace loadwarden::service {

// The local copy of the site configuration.
class ConfigStorage {
 public:
  virtual ~ConfigStorage() = default;
  virtual Result<SiteConfiguration> LoadConfig() = 0;
  virtual Result<void> StoreConfig(const SiteConfiguration& configuration) = 0;
};

// The local copy of the authorised ID tags, by tag id.
class IdTagStorage {
 public:
  virtual ~IdTagStorage() = default;
  virtual Result<IdTags> LoadIdTags() = 0;
  virtual Result<void> StoreIdTags(const IdTags& tags) = 0;
};

}  // namespace loadwarden::service
