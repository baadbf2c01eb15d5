// The local copy of the site configuration, config.json in the storage
// directory, so that the controller can start and run without the backend.
#pragma once

#include <mutex>
#include <string>

#include "log/logger.h"
#include "service/collaborators.h"

namespace loadwarden::backend::configstorage {

class Storage final : public service::ConfigStorage {
 public:
  Storage(log::LoggerPtr logger, std::string baseDir);

  // A missing file is created as "{}" and reads as the empty configuration.
  Result<SiteConfiguration> LoadConfig() override;
  Result<void> StoreConfig(const SiteConfiguration& configuration) override;

  const std::string& path() const { return path_; }

 private:
  log::LoggerPtr logger_;
  std::string path_;
  // Two pulls may store at once; their writes must not interleave. A load
  // holds it too, while it clears what interrupted writes left.
  std::mutex storeMu_;
};

}  // namespace loadwarden::backend::configstorage
