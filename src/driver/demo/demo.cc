/*
 * Simulates a three-phase consumer by drawing a random current for each phase and deriving the
 * powers from it, with fixed voltages. Nothing carries over from one reading to the next except
 * the random generator, which is the one piece of shared state.
 */
#include "driver/demo/demo.h"

#include "core/clock.h"

namespace loadwarden::driver::demo {
namespace {

constexpr double kMaxCurrent = 16;
constexpr double kPhaseVoltage = 230;
constexpr double kLineVoltage = 400;
// Applied to every phase power, as the demo site has always shown it.
constexpr double kPowerFactor = 1.732;

}  // namespace

// Seeded from the system, so that separate instances do not follow one fixed sequence.
DemoDriver::DemoDriver() : random_(std::random_device{}()) {}

Result<void> DemoDriver::ApplyTargetState(const Context&, const TargetDeviceState&) { return {}; }

Result<DeviceMetadata> DemoDriver::GetDeviceMetadata(const Context&) {
  return DeviceMetadata{.Model = "demo", .SerialNumber = "1234", .FirmwareVersion = "1.0",
                        .Additional = AdditionalValues{{"foo", "bar"}}};
}

Result<DeviceState> DemoDriver::GetDeviceState(const Context&) {
  double r[3];
  {
    // Each draw changes the generator, and readings may overlap. Only the draws need the lock; the
    // rest works on locals.
    std::lock_guard lock(mu_);
    // 53 random bits scaled into [0, 1): never 1, which a distribution's
    // rounding could give.
    for (double& x : r) x = static_cast<double>(random_() >> 11) * 0x1.0p-53;
  }
  ThreePhasePowerReading ac;
  ac.Current = {kMaxCurrent * r[0], kMaxCurrent * r[1], kMaxCurrent * r[2]};
  const double p1 = kPhaseVoltage * *ac.Current.L1 * kPowerFactor;
  const double p2 = kPhaseVoltage * *ac.Current.L2 * kPowerFactor;
  const double p3 = kPhaseVoltage * *ac.Current.L3 * kPowerFactor;
  // The total is the sum of the phases, so the four values agree with each other.
  ac.Power = {p1, p2, p3, p1 + p2 + p3};
  ac.Voltage = {kPhaseVoltage, kPhaseVoltage, kPhaseVoltage, kLineVoltage, kLineVoltage, kLineVoltage};
  DeviceState state;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};
  return state;
}

Result<void> DemoDriver::Init(const Context&, const RawJson&) { return {}; }

}  // namespace loadwarden::driver::demo
