#include "driver/common/demandscaler/demandscaler.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"

namespace loadwarden::driver::demandscaler {

namespace {

using std::chrono::seconds;

// Until the vehicle has settled, what it draws says nothing about what it could take.
constexpr Duration kGraceTime = seconds(30);
// The minimum is held this long after a demand began, so a slow start does not end the session.
constexpr Duration kMinimumHoldTime = seconds(120);
// A charger held at zero this long is offered its minimum again ...
constexpr Duration kZeroLimitTime = seconds(900);
// ... and keeps it at least this long before it may be decreased again.
constexpr Duration kMinimumCheckTime = seconds(60);

// The vehicle uses nearly all it was given (above kIncreaseUsedAbove and
// within kIncreaseMargin of the target): offer it kIncreaseStep more.
constexpr double kIncreaseUsedAbove = 4;
constexpr double kIncreaseMargin = 2;
constexpr double kIncreaseStep = 3;
// The vehicle uses clearly less (more than kDecreaseMargin below the target).
constexpr double kDecreaseMargin = 4;
constexpr double kDecreaseStep = 2;

// Line-to-neutral voltage assumed when only the power is known.
constexpr double kNominalVoltage = 230;

std::optional<double> usedCurrent(const std::optional<DeviceState>& state) {
  if (!state.has_value() || state->Error.has_value()) return std::nullopt;
  if (!state->PowerReading.has_value() || !state->PowerReading->AC.has_value()) return state->RequestedCurrent;
  const ThreePhasePowerReading& ac = *state->PowerReading->AC;
  if (const auto total = ac.Current.Total()) return total;
  // The total power is spread over the phases, so power over the phase voltage
  // is the sum of the phase currents: the same measure as the branch above
  // and as the target total it is compared with.
  if (ac.Power.Total.has_value() && *ac.Power.Total >= 0) return *ac.Power.Total / kNominalVoltage;
  return std::nullopt;
}

}  // namespace

DemandScaler::DemandScaler(log::LoggerPtr logger, std::string deviceId)
    : logger_(std::move(logger)), deviceId_(std::move(deviceId)) {}

void DemandScaler::SetState(DeviceState state) {
  std::lock_guard lock(mu_);
  deviceState_ = std::move(state);
}

void DemandScaler::SetTarget(TargetDeviceState target) {
  std::lock_guard lock(mu_);
  targetDeviceState_ = std::move(target);
}

std::optional<double> DemandScaler::getUsedCurrent() const {
  std::lock_guard lock(mu_);
  return usedCurrent(deviceState_);
}

double DemandScaler::GetAdjustedDemand(double minimum, std::optional<double> requested) {
  std::lock_guard lock(mu_);
  const double r = requested.value_or(0);
  const auto debug = [&](std::string_view msg) { logger_->debug(msg, {{"deviceId", deviceId_}}); };

  if (r == 0) {
    lastRequestedCurrent_ = 0;
    return 0;
  }
  // Without a reading and a target to compare there is nothing to follow;
  // the demand starts afresh once both are known.
  if (!deviceState_.has_value() || !targetDeviceState_.has_value()) {
    lastRequestedCurrent_ = 0;
    return r;
  }
  if (lastRequestedCurrent_ == 0 && r > 0) {
    debug("device just started demanding energy");
    lastRequestedCurrent_ = r;
    lastAdjustedDemand_ = r;
    limitedToZeroSince_.reset();
    demandStartedTime_ = Now();
    return r;
  }
  lastRequestedCurrent_ = r;
  if (!lastAdjustedDemand_.has_value()) lastAdjustedDemand_ = r;

  const std::optional<double> used = usedCurrent(deviceState_);
  const std::optional<double> target = targetDeviceState_->CurrentTotal;
  if (!used.has_value() || !target.has_value()) return *lastAdjustedDemand_;

  double adj = *lastAdjustedDemand_;
  const Timestamp now = Now();
  const Duration sinceStart = now.since(demandStartedTime_);

  if (sinceStart < kGraceTime) {
    debug("device is still in grace time");
    return adj;
  }

  if (*used > kIncreaseUsedAbove && *used >= *target - kIncreaseMargin) {
    debug(fmt::format("increasing demand by {:.6f}", kIncreaseStep));
    adj += kIncreaseStep;
    minimumCheckActiveSince_.reset();
    limitedToZeroSince_.reset();
  } else if (*used < *target - kDecreaseMargin && !minimumCheckActiveSince_.has_value()) {
    debug(fmt::format("decreasing demand by {:.6f}", kDecreaseStep));
    adj -= kDecreaseStep;
    if (sinceStart < kMinimumHoldTime && minimum > adj) {
      debug(fmt::format("keeping demand at minimum ({:.6f}A)", minimum));
      adj = minimum;
    }
  }

  if (adj < 0) {
    adj = 0;
  } else if (adj > r) {
    adj = r;
  }

  if (*target == 0 && r > 0 && !limitedToZeroSince_.has_value()) {
    debug("device is now limited to zero");
    limitedToZeroSince_ = now;
  }
  if (minimumCheckActiveSince_.has_value() && now.since(*minimumCheckActiveSince_) > kMinimumCheckTime) {
    minimumCheckActiveSince_.reset();
    limitedToZeroSince_.reset();
  }
  // The minimum is offered as it is, even above the raw request: a demand
  // below its minimum would get the charger nothing from the strategies.
  if (limitedToZeroSince_.has_value() && now.since(*limitedToZeroSince_) >= kZeroLimitTime) {
    adj = minimum;
    limitedToZeroSince_.reset();
    minimumCheckActiveSince_ = now;
  }

  lastAdjustedDemand_ = adj;
  return adj;
}

}  // namespace loadwarden::driver::demandscaler
