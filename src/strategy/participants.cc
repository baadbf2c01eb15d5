#include "strategy/participants.h"

namespace loadwarden::strategy {

Participants::Participants(const GraphData& data) : data_(data) {
  all_.reserve(data.Polled.size());
  for (const auto& polled : data.Polled) all_.push_back(Participant{.Driver = polled.Driver});
}

TargetStates Participants::Targets(Rounding rounding) const {
  std::vector<const Current*> currents(all_.size(), nullptr);
  for (size_t i = 0; i < all_.size(); ++i) {
    if (all_[i].HasTarget) currents[i] = &all_[i].Target;
  }
  return ToTargets(*data_.Index, currents, rounding);
}

}  // namespace loadwarden::strategy
