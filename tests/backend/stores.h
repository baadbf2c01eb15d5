// Both local stores in one directory, logging to memory: what the service
// keeps on the controller's storage.
#pragma once

#include <memory>
#include <string>

#include "backend/configstorage/configstorage.h"
#include "backend/idtagstorage/idtagstorage.h"
#include "log/logger.h"
#include "log/memorysink.h"

namespace loadwarden::testing {

struct Stores {
  explicit Stores(const std::string& dir)
      : sink(std::make_shared<log::MemorySink>()),
        logger(std::make_shared<log::Logger>(sink)),
        config(logger, dir),
        tags(logger, dir) {}
  std::shared_ptr<log::MemorySink> sink;
  log::LoggerPtr logger;
  backend::configstorage::Storage config;
  backend::idtagstorage::Storage tags;
};

}  // namespace loadwarden::testing
