// The site and device records that every part of loadwarden exchanges, and
// their JSON form. The same records are the bodies of backend messages and
// the content of config.json and idtags.json, so each describe() below fixes
// an external format: field order, key spelling and what is left out when
// empty.
//
// Units: amperes, volts, watts as doubles; energy counters as 64-bit integers.
// A quantity a device does not deliver is absent, never 0. Positive power is
// drawn from the site, negative power fed into it.
//
// Equality (operator==) is deep: optional values equal when both absent or
// both present and equal, numbers exactly (a NaN equals nothing), raw JSON
// byte for byte, timestamps including zone and monotonic reading, and an
// absent list or map differs from an empty one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/types.h"
#include "core/timestamp.h"

namespace loadwarden {

using json::Any;
using json::RawJson;

// A site phase: 1, 2 or 3; 0 means not connected.
using Phase = int32_t;

using AdditionalValues = std::map<std::string, Any>;

// Which site phase each of the device's own phases is wired to.
struct PhaseMapping {
  Phase L1 = 0;
  Phase L2 = 0;
  Phase L3 = 0;
  bool operator==(const PhaseMapping&) const = default;

  // The site phase (1, 2 or 3) that the device's phase `phase` (1, 2 or 3)
  // loads as far as fuses are concerned: the one it is wired to, or, where
  // the mapping names none, the phase of the same number, which is what a
  // site without mappings has always assumed.
  int LoadedSitePhase(int phase) const {
    const Phase wired = phase == 1 ? L1 : phase == 2 ? L2 : L3;
    return wired >= 1 && wired <= 3 ? static_cast<int>(wired) : phase;
  }
};

struct DeviceConfiguration {
  std::string DriverType;
  RawJson DriverParams;
  std::optional<std::string> ParentDeviceId;
  std::string Name;
  std::string Description;
  std::optional<double> MaxCurrentPhase1;
  std::optional<double> MaxCurrentPhase2;
  std::optional<double> MaxCurrentPhase3;
  std::optional<double> MinCurrentPhase1;
  std::optional<double> MinCurrentPhase2;
  std::optional<double> MinCurrentPhase3;
  std::optional<std::vector<double>> AvailableCurrentSteps;
  bool GreenEnergy = false;
  std::optional<double> BatteryCapacity;
  std::optional<double> BatteryCapacityLowerLimit;
  bool IsMainMeter = false;
  bool IgnoreState = false;
  ::loadwarden::PhaseMapping PhaseMapping;
  std::optional<std::string> EvseControllerId;

  // All three device phases connected.
  bool IsThreePhase() const;
  // One or two connected phases count as single-phase.
  bool IsSinglePhase() const { return !IsThreePhase(); }

  bool operator==(const DeviceConfiguration&) const = default;
};

using DeviceConfigurationMap = std::map<std::string, DeviceConfiguration>;

struct SiteConfiguration {
  std::optional<DeviceConfigurationMap> DeviceConfigurations;  // absent: written as null
  std::string RootDeviceID;
  std::optional<double> AvailableGridCurrent;
  std::string Strategy;
  RawJson StrategyParameters;
  Duration HeartbeatInterval{0};
  Duration PollingInterval{0};
  Duration UpdateInterval{0};
  bool CollectMetrics = false;
  bool DryRun = false;

  bool operator==(const SiteConfiguration&) const = default;
};

struct SimplePowerReading {
  std::optional<double> Voltage;
  std::optional<double> Current;
  std::optional<double> Power;
  bool operator==(const SimplePowerReading&) const = default;
};

struct ThreePhaseVoltage {
  std::optional<double> L1N;
  std::optional<double> L2N;
  std::optional<double> L3N;
  std::optional<double> L1L2;
  std::optional<double> L1L3;
  std::optional<double> L2L3;
  bool operator==(const ThreePhaseVoltage&) const = default;
};

struct ThreePhaseCurrent {
  std::optional<double> L1;
  std::optional<double> L2;
  std::optional<double> L3;

  // Absent when all three are absent, else the sum of the present ones.
  std::optional<double> Total() const;

  bool operator==(const ThreePhaseCurrent&) const = default;
};

struct ThreePhasePower {
  std::optional<double> L1;
  std::optional<double> L2;
  std::optional<double> L3;
  std::optional<double> Total;
  bool operator==(const ThreePhasePower&) const = default;
};

struct ThreePhasePowerReading {
  ThreePhaseVoltage Voltage;
  ThreePhaseCurrent Current;
  ThreePhasePower Power;
  bool operator==(const ThreePhasePowerReading&) const = default;
};

struct PowerReading {
  std::optional<SimplePowerReading> DC;
  std::optional<ThreePhasePowerReading> AC;
  ::loadwarden::Timestamp Timestamp;

  // Whether the reading may enter the site balance: a DC-only reading needs a
  // non-negative current; an AC-only reading needs a total power (or all three
  // phase powers) and three non-negative phase currents. Both parts, or
  // neither, is invalid, and so is a reading holding any infinite or NaN
  // number.
  bool IsValid() const;
  // AC total power present and above / below zero; false without an AC part.
  bool IsConsuming() const;
  bool IsProducing() const;

  bool operator==(const PowerReading&) const = default;
};

// IsValid() for a state's optional reading: an absent reading is valid.
bool IsValid(const std::optional<PowerReading>& reading);

struct EnergyReading {
  std::optional<int64_t> ImportDC;
  std::optional<int64_t> ExportDC;
  std::optional<int64_t> ImportL1;
  std::optional<int64_t> ImportL2;
  std::optional<int64_t> ImportL3;
  std::optional<int64_t> ExportL1;
  std::optional<int64_t> ExportL2;
  std::optional<int64_t> ExportL3;
  std::optional<int64_t> ImportTotal;
  std::optional<int64_t> ExportTotal;
  std::optional<int64_t> Total;
  std::optional<int64_t> TotalL1;
  std::optional<int64_t> TotalL2;
  std::optional<int64_t> TotalL3;
  ::loadwarden::Timestamp Timestamp;
  bool operator==(const EnergyReading&) const = default;
};

struct StateOfCharge {
  double Value = 0;
  ::loadwarden::Timestamp Timestamp;
  bool operator==(const StateOfCharge&) const = default;
};

// One reading of a device, or the error of its last failed poll.
struct DeviceState {
  std::optional<::loadwarden::PowerReading> PowerReading;
  std::optional<::loadwarden::EnergyReading> EnergyReading;
  std::optional<::loadwarden::StateOfCharge> StateOfCharge;
  std::optional<std::string> IdTag;
  std::optional<double> RequestedCurrent;
  std::optional<AdditionalValues> Additional;
  std::optional<std::string> Error;
  std::optional<::loadwarden::Timestamp> ErrorAt;
  bool operator==(const DeviceState&) const = default;
};

// The device's identity; the all-empty record means nothing is known.
struct DeviceMetadata {
  std::string Model;
  std::string SerialNumber;
  std::string FirmwareVersion;
  std::optional<AdditionalValues> Additional;  // absent: written as null
  bool operator==(const DeviceMetadata&) const = default;
};

// The currents a strategy allows one device; absent means no target.
struct TargetDeviceState {
  std::optional<double> CurrentPhase1;
  std::optional<double> CurrentPhase2;
  std::optional<double> CurrentPhase3;
  std::optional<double> CurrentTotal;

  // What the control cycle tells the driver beside the currents; not part of
  // the JSON form, and not compared.
  // The device's own phases that are wired to the site (all three where its
  // PhaseMapping names none). A charger may draw on these only.
  std::array<bool, 3> DrawsOn{true, true, true};
  // The lowest line-to-neutral voltage the main meter measured in this cycle;
  // none when it measured none. Chargers limited by power convert with it.
  std::optional<double> SupplyVoltage;

  // Compares the three phase currents; the total is not compared.
  bool Equals(const TargetDeviceState& other) const;
  // "{CurrentPhase1: 16, CurrentPhase2: nil, CurrentPhase3: 6.5}"
  std::string ToString() const;
};

struct IdTagProperty {
  std::string ID;
  std::string Content;
  bool operator==(const IdTagProperty&) const = default;
};

struct IdTag {
  std::string ID;
  std::optional<std::vector<std::optional<IdTagProperty>>> Properties;
  bool operator==(const IdTag&) const = default;
};

using IdTags = std::map<std::string, IdTag>;

struct Heartbeat {
  std::string ProjectID;
  ::loadwarden::Timestamp Timestamp;
  bool operator==(const Heartbeat&) const = default;
};

// ---- JSON forms -------------------------------------------------------------

template <class V>
void describe(V& v, PhaseMapping& r) {
  v.field("L1", r.L1);
  v.field("L2", r.L2);
  v.field("L3", r.L3);
}

template <class V>
void describe(V& v, DeviceConfiguration& r) {
  v.field("DriverType", r.DriverType);
  v.field("DriverParams", r.DriverParams);
  v.field("ParentDeviceId", r.ParentDeviceId);
  v.field("Name", r.Name);
  v.field("Description", r.Description);
  v.field("MaxCurrentPhase1", r.MaxCurrentPhase1);
  v.field("MaxCurrentPhase2", r.MaxCurrentPhase2);
  v.field("MaxCurrentPhase3", r.MaxCurrentPhase3);
  v.field("MinCurrentPhase1", r.MinCurrentPhase1);
  v.field("MinCurrentPhase2", r.MinCurrentPhase2);
  v.field("MinCurrentPhase3", r.MinCurrentPhase3);
  v.field("AvailableCurrentSteps", r.AvailableCurrentSteps);
  v.field("GreenEnergy", r.GreenEnergy);
  v.field("BatteryCapacity", r.BatteryCapacity);
  v.field("BatteryCapacityLowerLimit", r.BatteryCapacityLowerLimit);
  v.field("IsMainMeter", r.IsMainMeter);
  v.field("IgnoreState", r.IgnoreState);
  v.field("PhaseMapping", r.PhaseMapping);
  v.field("EvseControllerId", r.EvseControllerId);
}

template <class V>
void describe(V& v, SiteConfiguration& r) {
  v.field("DeviceConfigurations", r.DeviceConfigurations);
  v.field("RootDeviceID", r.RootDeviceID);
  v.field("AvailableGridCurrent", r.AvailableGridCurrent);
  v.field("Strategy", r.Strategy);
  v.field("StrategyParameters", r.StrategyParameters);
  v.field("HeartbeatInterval", r.HeartbeatInterval);
  v.field("PollingInterval", r.PollingInterval);
  v.field("UpdateInterval", r.UpdateInterval);
  v.field("CollectMetrics", r.CollectMetrics);
  v.field("DryRun", r.DryRun);
}

template <class V>
void describe(V& v, SimplePowerReading& r) {
  v.field("voltage", r.Voltage, json::omitEmpty);
  v.field("current", r.Current, json::omitEmpty);
  v.field("power", r.Power, json::omitEmpty);
}

template <class V>
void describe(V& v, ThreePhaseVoltage& r) {
  v.field("l1N", r.L1N, json::omitEmpty);
  v.field("l2N", r.L2N, json::omitEmpty);
  v.field("l3N", r.L3N, json::omitEmpty);
  v.field("l1L2", r.L1L2, json::omitEmpty);
  v.field("l1L3", r.L1L3, json::omitEmpty);
  v.field("l2L3", r.L2L3, json::omitEmpty);
}

template <class V>
void describe(V& v, ThreePhaseCurrent& r) {
  v.field("l1", r.L1, json::omitEmpty);
  v.field("l2", r.L2, json::omitEmpty);
  v.field("l3", r.L3, json::omitEmpty);
}

template <class V>
void describe(V& v, ThreePhasePower& r) {
  v.field("l1", r.L1, json::omitEmpty);
  v.field("l2", r.L2, json::omitEmpty);
  v.field("l3", r.L3, json::omitEmpty);
  v.field("total", r.Total, json::omitEmpty);
}

template <class V>
void describe(V& v, ThreePhasePowerReading& r) {
  v.field("voltage", r.Voltage);
  v.field("current", r.Current);
  v.field("power", r.Power);
}

template <class V>
void describe(V& v, PowerReading& r) {
  v.field("dc", r.DC, json::omitEmpty);
  v.field("ac", r.AC, json::omitEmpty);
  v.field("timestamp", r.Timestamp);
}

template <class V>
void describe(V& v, EnergyReading& r) {
  v.field("importDc", r.ImportDC, json::omitEmpty);
  v.field("exportDc", r.ExportDC, json::omitEmpty);
  v.field("importL1", r.ImportL1, json::omitEmpty);
  v.field("importL2", r.ImportL2, json::omitEmpty);
  v.field("importL3", r.ImportL3, json::omitEmpty);
  v.field("exportL1", r.ExportL1, json::omitEmpty);
  v.field("exportL2", r.ExportL2, json::omitEmpty);
  v.field("exportL3", r.ExportL3, json::omitEmpty);
  v.field("importTotal", r.ImportTotal, json::omitEmpty);
  v.field("exportTotal", r.ExportTotal, json::omitEmpty);
  v.field("total", r.Total, json::omitEmpty);
  v.field("totalL1", r.TotalL1, json::omitEmpty);
  v.field("totalL2", r.TotalL2, json::omitEmpty);
  v.field("totalL3", r.TotalL3, json::omitEmpty);
  v.field("timestamp", r.Timestamp);
}

template <class V>
void describe(V& v, StateOfCharge& r) {
  v.field("value", r.Value, json::omitEmpty);
  v.field("timestamp", r.Timestamp);
}

template <class V>
void describe(V& v, DeviceState& r) {
  v.field("powerReading", r.PowerReading, json::omitEmpty);
  v.field("energyReading", r.EnergyReading, json::omitEmpty);
  v.field("stateOfCharge", r.StateOfCharge, json::omitEmpty);
  v.field("idTag", r.IdTag, json::omitEmpty);
  v.field("requestedCurrent", r.RequestedCurrent, json::omitEmpty);
  v.field("additional", r.Additional, json::omitEmpty);
  v.field("error", r.Error, json::omitEmpty);
  v.field("errorAt", r.ErrorAt, json::omitEmpty);
}

template <class V>
void describe(V& v, DeviceMetadata& r) {
  v.field("Model", r.Model);
  v.field("SerialNumber", r.SerialNumber);
  v.field("FirmwareVersion", r.FirmwareVersion);
  v.field("Additional", r.Additional);
}

template <class V>
void describe(V& v, TargetDeviceState& r) {
  v.field("CurrentPhase1", r.CurrentPhase1);
  v.field("CurrentPhase2", r.CurrentPhase2);
  v.field("CurrentPhase3", r.CurrentPhase3);
  v.field("CurrentTotal", r.CurrentTotal);
}

template <class V>
void describe(V& v, IdTagProperty& r) {
  v.field("ID", r.ID);
  v.field("Content", r.Content);
}

template <class V>
void describe(V& v, IdTag& r) {
  v.field("ID", r.ID);
  v.field("Properties", r.Properties);
}

template <class V>
void describe(V& v, Heartbeat& r) {
  v.field("ProjectID", r.ProjectID);
  v.field("Timestamp", r.Timestamp);
}

}  // namespace loadwarden
