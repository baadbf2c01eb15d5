#include "status/board.h"

#include "status/json.h"

namespace loadwarden::status {

Board::Board() : site_(std::make_shared<const Site>()) {}

void Board::Publish(Site site) {
  auto next = std::make_shared<const Site>(std::move(site));
  std::lock_guard lock(mu_);
  if (site_->LastCycle && next->LastCycle && next->LastCycle->Started.before(site_->LastCycle->Started)) return;
  site_ = std::move(next);
  json_.reset();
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
