#include "status/status.h"

namespace loadwarden::status {

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Applied: return "applied";
    case Outcome::DryRun: return "dry_run";
    case Outcome::InvalidStrategy: return "invalid_strategy";
    case Outcome::StrategyError: return "strategy_error";
    case Outcome::InvalidTargetState: return "invalid_target_state";
  }
  return "applied";
}

const char* MeterStatusName(MeterStatus status) {
  switch (status) {
    case MeterStatus::None: return "none";
    case MeterStatus::Reading: return "reading";
    case MeterStatus::Held: return "held";
    case MeterStatus::Silent: return "silent";
  }
  return "none";
}

const char* NodeKindName(NodeKind kind) {
  switch (kind) {
    case NodeKind::Fuse: return "fuse";
    case NodeKind::Charger: return "charger";
    case NodeKind::Meter: return "meter";
    case NodeKind::Inverter: return "inverter";
    case NodeKind::Storage: return "storage";
    case NodeKind::Other: return "other";
  }
  return "other";
}

const char* LimiterName(Limiter limiter) {
  switch (limiter) {
    case Limiter::None: return "none";
    case Limiter::NotControlled: return "not_controlled";
    case Limiter::NoTarget: return "no_target";
    case Limiter::NoCar: return "no_car";
    case Limiter::MainMeter: return "main_meter";
    case Limiter::Maximum: return "maximum";
    case Limiter::Demand: return "demand";
    case Limiter::Fuse: return "fuse";
    case Limiter::Grid: return "grid";
    case Limiter::Minimum: return "minimum";
    case Limiter::Strategy: return "strategy";
    case Limiter::WaitingForCars: return "waiting_for_cars";
  }
  return "none";
}

const char* CarStateName(CarState state) {
  switch (state) {
    case CarState::Absent: return "absent";
    case CarState::Present: return "present";
    case CarState::Charging: return "charging";
    case CarState::Unknown: return "unknown";
  }
  return "unknown";
}

std::string MaskIdTag(const std::string& tag) {
  // A tag's last four characters tell an operator which card it was without
  // making the page a list of cards to copy. Counted in characters, so that
  // no UTF-8 sequence is cut.
  constexpr size_t kShown = 4;
  constexpr size_t kShortest = 8;
  if (tag.empty()) return {};
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  size_t characters = 0;
  size_t from = tag.size();
  for (size_t i = tag.size(); i-- > 0;) {
    if (continuation(tag[i])) continue;
    ++characters;
    if (characters <= kShown) from = i;
  }
  if (characters < kShortest) return "…";
  return "…" + tag.substr(from);
}

}  // namespace loadwarden::status
