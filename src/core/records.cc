#include "core/records.h"

#include <cmath>

#include "core/json/writer.h"

namespace loadwarden {

bool DeviceConfiguration::IsThreePhase() const {
  return PhaseMapping.L1 != 0 && PhaseMapping.L2 != 0 && PhaseMapping.L3 != 0;
}

std::optional<double> ThreePhaseCurrent::Total() const {
  if (!L1 && !L2 && !L3) return std::nullopt;
  return L1.value_or(0) + L2.value_or(0) + L3.value_or(0);
}

namespace {

bool finite(const std::optional<double>& v) { return !v || std::isfinite(*v); }

// Every number the reading holds is finite. An infinite or NaN quantity
// (a device's garbage, a scaling gone wrong) would make the site balance
// infinite or NaN, and a strategy would hand out current against it; such a
// reading also cannot be written as JSON.
bool allFinite(const PowerReading& r) {
  if (r.DC && !(finite(r.DC->Voltage) && finite(r.DC->Current) && finite(r.DC->Power))) return false;
  if (!r.AC) return true;
  const ThreePhaseVoltage& v = r.AC->Voltage;
  const ThreePhaseCurrent& c = r.AC->Current;
  const ThreePhasePower& p = r.AC->Power;
  return finite(v.L1N) && finite(v.L2N) && finite(v.L3N) && finite(v.L1L2) && finite(v.L1L3) && finite(v.L2L3) &&
         finite(c.L1) && finite(c.L2) && finite(c.L3) && finite(p.L1) && finite(p.L2) && finite(p.L3) &&
         finite(p.Total);
}

}  // namespace

bool PowerReading::IsValid() const {
  if (DC && AC) return false;
  if (!allFinite(*this)) return false;
  if (DC) return DC->Current.has_value() && *DC->Current >= 0;
  if (!AC) return false;
  const ThreePhasePower& p = AC->Power;
  const ThreePhaseCurrent& c = AC->Current;
  const bool power = p.Total || (p.L1 && p.L2 && p.L3);
  // Written as "not below zero" so that a NaN current fails the check.
  const bool currents = c.L1 && c.L2 && c.L3 && *c.L1 >= 0 && *c.L2 >= 0 && *c.L3 >= 0;
  return power && currents;
}

bool IsValid(const std::optional<PowerReading>& reading) { return !reading || reading->IsValid(); }

bool PowerReading::IsConsuming() const { return AC && AC->Power.Total && *AC->Power.Total > 0; }

bool PowerReading::IsProducing() const { return AC && AC->Power.Total && *AC->Power.Total < 0; }

bool TargetDeviceState::Equals(const TargetDeviceState& other) const {
  // Not the optional's ==, which would treat two NaNs as unequal just the same;
  // spelled out so the rule is visible: both absent, or both present and equal.
  auto same = [](const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
  };
  return same(CurrentPhase1, other.CurrentPhase1) && same(CurrentPhase2, other.CurrentPhase2) &&
         same(CurrentPhase3, other.CurrentPhase3);
}

std::string TargetDeviceState::ToString() const {
  auto show = [](const std::optional<double>& v) { return v ? json::formatGeneral(*v) : std::string("nil"); };
  return "{CurrentPhase1: " + show(CurrentPhase1) + ", CurrentPhase2: " + show(CurrentPhase2) +
         ", CurrentPhase3: " + show(CurrentPhase3) + "}";
}

}  // namespace loadwarden
