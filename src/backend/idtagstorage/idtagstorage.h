// The local copy of the authorised ID tags, idtags.json in the storage
// directory: one member per tag, named by the tag id.
#pragma once

#include <mutex>
#include <string>

#include "log/logger.h"
#include "service/collaborators.h"

namespace loadwarden::backend::idtagstorage {

class Storage final : public service::IdTagStorage {
 public:
  Storage(log::LoggerPtr logger, std::string baseDir);

  // A missing file is created as "{}" and reads as no tags.
  Result<IdTags> LoadIdTags() override;
  Result<void> StoreIdTags(const IdTags& tags) override;

  const std::string& path() const { return path_; }

 private:
  log::LoggerPtr logger_;
  std::string path_;
  // Overlapping refreshes must not interleave their writes. A load holds it
  // too, while it clears what interrupted writes left.
  std::mutex storeMu_;
};

}  // namespace loadwarden::backend::idtagstorage
