/*
 * Turns each cycle's meter outcome into a verdict under one mutex: a valid reading refreshes the
 * kept consumption and its time, a missing one is judged by the age of that time, and both end in
 * remember, which feeds Latest.
 */
#include "strategy/mainmeter.h"

namespace loadwarden::strategy {

MainMeterWatch::Verdict MainMeterWatch::Reading(const Current& unknownConsumption, Timestamp at) {
  const Verdict verdict{.Status = MainMeterStatus::Reading, .UnknownConsumption = unknownConsumption, .At = at};
  std::lock_guard lock(mu_);
  // Time and value change together, so Missing never pairs a consumption with another cycle's
  // time; on equal times the later arrival wins.
  if (!validAt_ || !at.before(*validAt_)) {
    validAt_ = at;
    valid_ = unknownConsumption;
  }
  remember(verdict);
  return verdict;
}

MainMeterWatch::Verdict MainMeterWatch::Missing(Timestamp at) {
  std::lock_guard lock(mu_);
  // A newer cycle may have seen a valid reading already; that one counts too
  // (its age is then below zero).
  Verdict verdict{.Status = MainMeterStatus::Silent, .At = at};
  if (validAt_ && at.since(*validAt_) < kMainMeterHold) {
    verdict.Status = MainMeterStatus::Held;
    verdict.UnknownConsumption = valid_;
  }
  remember(verdict);
  return verdict;
}

std::optional<Timestamp> MainMeterWatch::LastValid() const {
  std::lock_guard lock(mu_);
  return validAt_;
}

MainMeterWatch::Verdict MainMeterWatch::Latest() const {
  std::lock_guard lock(mu_);
  return latest_.value_or(Verdict{});
}

void MainMeterWatch::remember(const Verdict& verdict) {
  if (!latest_ || !verdict.At.before(latest_->At)) latest_ = verdict;
}

}  // namespace loadwarden::strategy
