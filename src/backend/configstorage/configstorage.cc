/*
 * Binds the shared local-file routines to config.json; loading and storing pass the same path and
 * mutex, so they exclude each other while touching the file.
 */
#include "backend/configstorage/configstorage.h"

#include "backend/localfile.h"

namespace loadwarden::backend::configstorage {
namespace {

constexpr FileTexts kTexts{"create config file", "Created empty config file", "Read config file from filesystem",
                           "Wrote config file to filesystem"};

}  // namespace

Storage::Storage(log::LoggerPtr logger, std::string baseDir)
    : logger_(std::move(logger)), path_(joinPath(baseDir, "config.json")) {}

Result<SiteConfiguration> Storage::LoadConfig() { return loadJsonFile<SiteConfiguration>(path_, storeMu_, kTexts, *logger_); }

// The value is encoded before the lock is taken, so an encoding error leaves the file untouched.
Result<void> Storage::StoreConfig(const SiteConfiguration& configuration) {
  return storeJsonFile(path_, configuration, storeMu_, kTexts, *logger_);
}

}  // namespace loadwarden::backend::configstorage
