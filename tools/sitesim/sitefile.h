// A virtual site as a person writes it down: one JSON file with the fuses,
// meters, loads, PV inverters and chargers of the site, the driver family
// each device speaks, and how the daemon should run it. From it follow the
// model, the address every simulated device answers on, and the daemon's
// config.json; all three are the same whatever machine reads the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "tools/sitesim/model.h"

namespace loadwarden::sitesim {

struct FuseSpec {
  std::string Id;
  std::string Parent;       // empty for the grid connection
  std::vector<double> Max;  // per site phase; none: unlimited
};

struct CarSpec {
  double MaxCurrent = 16;
  bool ThreePhase = true;
  double CapacityKWh = 60;
  double EnergyKWh = 30;
};

struct ChargerSpec {
  std::string Id;
  std::string Parent;
  std::string Driver;       // the daemon's driver type, e.g. "ALFEN"
  std::vector<int> Wiring;  // the site phase of each of its phases; none: 1, 2, 3
  double MinCurrent = 6;
  double MaxCurrent = 32;
  std::optional<CarSpec> Car;  // plugged in from the start, for the whole run
  std::string Mode;            // an Alfen's: "SOCKET" (the default) or "SCN_MASTER"
};

struct MeterSpec {
  std::string Id;
  std::string At;  // the fuse whose flow it measures
  std::string Driver;
  std::vector<int> Wiring;
  bool MainMeter = false;  // the daemon's main meter; the others are shown only
};

struct BaseLoadSpec {
  std::string Id;
  std::string Parent;
  std::vector<double> Mean;
  std::vector<double> Swing;
  double PeriodMinutes = 60;
};

struct PvSpec {
  std::string Id;
  std::string Parent;
  std::string Driver;
  std::vector<int> Wiring;
  double PeakCurrent = 0;  // per phase, at midday
  double SunriseHour = 6;
  double DayLengthHours = 12;
};

struct TrafficSpec {
  uint64_t Seed = 1;
  double ArrivalsPerHour = 6;
  double MeanStayMinutes = 120;
  // How many seconds after a limit falls every car follows it (a standard
  // EV may take up to 5); 0: at once. A raised limit is taken at once.
  double CarResponseSeconds = 0;
};

// How the daemon runs the site: the parts of config.json that are no device.
struct DaemonSpec {
  std::string Strategy = "EQUAL_DISTRIBUTION";
  RawJson StrategyParameters;
  double PollingIntervalSeconds = 2;
  std::optional<double> AvailableGridCurrent;  // none: the grid fuse's phases summed
};

struct SiteFile {
  // Every device answers on an address of its own, 127.<Network>.x.y, at
  // Port (or its family's fixed port).
  int Network = 77;
  uint16_t Port = 1502;
  double StartHour = 10;  // the time of day the run starts at
  TrafficSpec Traffic;
  DaemonSpec Daemon;
  std::vector<FuseSpec> Fuses;
  std::vector<MeterSpec> Meters;
  std::vector<BaseLoadSpec> BaseLoads;
  std::vector<PvSpec> PvInverters;
  std::vector<ChargerSpec> Chargers;
};

template <class V>
void describe(V& v, FuseSpec& r) {
  v.field("Id", r.Id);
  v.field("Parent", r.Parent);
  v.field("Max", r.Max);
}

template <class V>
void describe(V& v, CarSpec& r) {
  v.field("MaxCurrent", r.MaxCurrent);
  v.field("ThreePhase", r.ThreePhase);
  v.field("CapacityKWh", r.CapacityKWh);
  v.field("EnergyKWh", r.EnergyKWh);
}

template <class V>
void describe(V& v, ChargerSpec& r) {
  v.field("Id", r.Id);
  v.field("Parent", r.Parent);
  v.field("Driver", r.Driver);
  v.field("Wiring", r.Wiring);
  v.field("MinCurrent", r.MinCurrent);
  v.field("MaxCurrent", r.MaxCurrent);
  v.field("Car", r.Car);
  v.field("Mode", r.Mode);
}

template <class V>
void describe(V& v, MeterSpec& r) {
  v.field("Id", r.Id);
  v.field("At", r.At);
  v.field("Driver", r.Driver);
  v.field("Wiring", r.Wiring);
  v.field("MainMeter", r.MainMeter);
}

template <class V>
void describe(V& v, BaseLoadSpec& r) {
  v.field("Id", r.Id);
  v.field("Parent", r.Parent);
  v.field("Mean", r.Mean);
  v.field("Swing", r.Swing);
  v.field("PeriodMinutes", r.PeriodMinutes);
}

template <class V>
void describe(V& v, PvSpec& r) {
  v.field("Id", r.Id);
  v.field("Parent", r.Parent);
  v.field("Driver", r.Driver);
  v.field("Wiring", r.Wiring);
  v.field("PeakCurrent", r.PeakCurrent);
  v.field("SunriseHour", r.SunriseHour);
  v.field("DayLengthHours", r.DayLengthHours);
}

template <class V>
void describe(V& v, TrafficSpec& r) {
  v.field("Seed", r.Seed);
  v.field("ArrivalsPerHour", r.ArrivalsPerHour);
  v.field("MeanStayMinutes", r.MeanStayMinutes);
  v.field("CarResponseSeconds", r.CarResponseSeconds);
}

template <class V>
void describe(V& v, DaemonSpec& r) {
  v.field("Strategy", r.Strategy);
  v.field("StrategyParameters", r.StrategyParameters);
  v.field("PollingIntervalSeconds", r.PollingIntervalSeconds);
  v.field("AvailableGridCurrent", r.AvailableGridCurrent);
}

template <class V>
void describe(V& v, SiteFile& r) {
  v.field("Network", r.Network);
  v.field("Port", r.Port);
  v.field("StartHour", r.StartHour);
  v.field("Traffic", r.Traffic);
  v.field("Daemon", r.Daemon);
  v.field("Fuses", r.Fuses);
  v.field("Meters", r.Meters);
  v.field("BaseLoads", r.BaseLoads);
  v.field("PvInverters", r.PvInverters);
  v.field("Chargers", r.Chargers);
}

// Reads and checks a site file's text: every number in range, every id
// unique and every parent a fuse, exactly one grid connection.
Result<SiteFile> ReadSiteFile(std::string_view text);

// Where the daemon reaches a simulated device.
struct Endpoint {
  std::string Host;  // 127.<network>.x.y
  uint16_t Port;
};

// A device of the site as the daemon sees it: its id, its driver and where it answers.
struct PlannedDevice {
  std::string Id;
  std::string Driver;
  Endpoint At;
};

// The model of the site: its fuses, meters, loads, PV inverters and chargers
// (with the cars the file plugs in).
Result<Site> BuildModel(const SiteFile& site);

// Every device that answers on the network, each with its address, in the
// order meters, PV inverters, chargers, each in the file's order. The n-th
// gets 127.<network>.<n / 250>.<n % 250 + 1>.
std::vector<PlannedDevice> PlanAddresses(const SiteFile& site);

// The daemon's site configuration for the virtual site: the grid fuse as the
// root BREAKER, every other fuse a BREAKER under its parent, and every
// simulated device with the DriverParams that reach it.
Result<SiteConfiguration> DaemonConfiguration(const SiteFile& site);

}  // namespace loadwarden::sitesim
