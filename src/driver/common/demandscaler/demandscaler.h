// The demand scaler of the chargers that cannot tell how much current the
// vehicle would take: their drivers ask for the charger's full capability
// whenever a vehicle is connected. The scaler turns that raw request into the
// demand the driver reports, starting with the full request and then
// following what the vehicle actually draws from the target it was given, so
// the strategies do not reserve current a vehicle will never use.
//
// Calling protocol of a charger driver: in GetDeviceState, pass the raw
// request through GetAdjustedDemand, put the result into the new state's
// RequestedCurrent and only then hand that state over with SetState; in
// ApplyTargetState, hand the target over with SetTarget before writing it.
// Each adjustment thus judges the previous poll's reading against the target
// applied since. Currents are totals over the phases, like
// TargetDeviceState::CurrentTotal.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/records.h"
#include "core/timestamp.h"
#include "log/logger.h"

namespace loadwarden::driver::demandscaler {

class DemandScaler {
 public:
  // logger must not be null; deviceId is written with every message.
  DemandScaler(log::LoggerPtr logger, std::string deviceId);

  DemandScaler(const DemandScaler&) = delete;
  DemandScaler& operator=(const DemandScaler&) = delete;

  // The scaler keeps its own copies, so a record handed over is never seen
  // changing by a later adjustment.
  void SetState(DeviceState state);
  void SetTarget(TargetDeviceState target);

  // The demand to report for a raw request (absent counts as 0); minimum is
  // the charger's smallest useful current, held during the first two minutes
  // of a demand and offered again after a quarter of an hour held at zero.
  // Times come from Now().
  double GetAdjustedDemand(double minimum, std::optional<double> requested);

  // What the device draws according to the last state handed over; absent
  // when that state carries an error or tells nothing usable.
  std::optional<double> getUsedCurrent() const;

 private:
  // Drivers call the scaler from overlapping polls and applies; the lock
  // makes every call see and leave a whole state.
  mutable std::mutex mu_;

  log::LoggerPtr logger_;
  std::string deviceId_;
  std::optional<DeviceState> deviceState_;
  std::optional<TargetDeviceState> targetDeviceState_;
  std::optional<double> lastAdjustedDemand_;
  double lastRequestedCurrent_ = 0;  // 0: the device was not demanding
  Timestamp demandStartedTime_;
  std::optional<Timestamp> limitedToZeroSince_;
  std::optional<Timestamp> minimumCheckActiveSince_;
};

}  // namespace loadwarden::driver::demandscaler
