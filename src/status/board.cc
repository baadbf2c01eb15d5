#include "status/board.h"

#include "metrics/gzip.h"
#include "status/json.h"

namespace loadwarden::status {

Board::Board() : site_(std::make_shared<const Site>()) {}

void Board::Publish(Site site) {
  auto next = std::make_shared<const Site>(std::move(site));
  std::lock_guard lock(mu_);
  if (site_->LastCycle && next->LastCycle && next->LastCycle->Started.before(site_->LastCycle->Started)) return;
  site_ = std::move(next);
  json_.reset();
  gzipped_.reset();
}

std::shared_ptr<const std::string> Board::Json() const {
  std::shared_ptr<const Site> site;
  {
    std::lock_guard lock(mu_);
    if (json_) return json_;
    site = site_;
  }
  // Written outside the lock, so that a cycle putting up its record never
  // waits for a reader's writing.
  auto made = std::make_shared<const std::string>(ToJson(*site));
  std::lock_guard lock(mu_);
  if (site_ == site) json_ = made;
  return made;
}

}  // namespace loadwarden::status

namespace loadwarden::status {

std::shared_ptr<const std::string> Board::JsonGzipped() const {
  std::shared_ptr<const Site> site;
  {
    std::lock_guard lock(mu_);
    if (gzipped_) return gzipped_;
    site = site_;
  }
  const std::shared_ptr<const std::string> json = Json();
  auto packed = metrics::Gzip(*json);
  if (!packed) return nullptr;
  auto made = std::make_shared<const std::string>(std::move(*packed));
  std::lock_guard lock(mu_);
  // Only while the JSON it was made from is still the newest record's.
  if (site_ == site && json_ == json) gzipped_ = made;
  return made;
}

}  // namespace loadwarden::status
