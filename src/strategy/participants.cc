#include "strategy/participants.h"

namespace loadwarden::strategy {

Participants::Participants(const GraphData& data) : data_(data) {
  participants_.reserve(data.Graph->Devices().size());
  ForEachPoll(data, [this](const Device& device, const DevicePoll& poll) {
    participants_.emplace(&device, Participant{.Driver = poll.Driver});
  });
}

Participants::Participant& Participants::Of(const Device& device) {
  auto it = participants_.find(&device);
  if (it == participants_.end()) {
    it = participants_.emplace(&device, Participant{.Driver = PollOf(data_, device)->Driver}).first;
  }
  return it->second;
}

TargetStates Participants::Targets(const DeviceGraph& graph, Rounding rounding) const {
  return ToTargets(
      graph,
      [this](const Device& device) -> const Current* {
        const auto it = participants_.find(&device);
        return it != participants_.end() && it->second.HasTarget ? &it->second.Target : nullptr;
      },
      rounding);
}

}  // namespace loadwarden::strategy
