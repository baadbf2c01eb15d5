/*
 * Turns a site file's JSON text into a checked SiteFile, and derives from it the simulation model,
 * the network address of each simulated device and the daemon's configuration. ReadSiteFile
 * decodes the text and runs check, which ends with a trial BuildModel, so structural errors
 * surface at reading time. BuildModel and DaemonConfiguration index wirings and phase lists
 * without checking their sizes again, so they need a SiteFile that passed check.
 * DaemonConfiguration walks meters, PV inverters and chargers in the same order as PlanAddresses,
 * because it pairs devices with addresses by position alone. Nothing here keeps state between
 * calls.
 */
#include "tools/sitesim/sitefile.h"

#include <fmt/core.h>

#include <cmath>

#include "core/json/codec.h"
#include "tools/sitesim/families.h"
#include "tools/sitesim/model.h"

namespace loadwarden::sitesim {

namespace {

// Addresses 127.<network>.x.1 to .250 for 256 values of x.
constexpr size_t kMaxDevices = 250 * 256;

// The bound itself passes, so callers that need a value above zero test for 0 separately. NaN and
// both infinities fail.
bool finiteAtLeast(double v, double low) { return std::isfinite(v) && v >= low; }

// An empty list passes, since leaving the values out is allowed: a fuse without Max is unlimited,
// and a base load without Mean or Swing gets default Phases.
Result<void> checkPhases(const std::string& what, const char* field, const std::vector<double>& values) {
  if (!values.empty() && values.size() != 3) {
    return fail(fmt::format("{}: {} has three values, one per site phase, not {}", what, field, values.size()));
  }
  for (const double v : values) {
    if (!finiteAtLeast(v, 0)) return fail(fmt::format("{}: {} must be 0 A or more", what, field));
  }
  return {};
}

// Empty stands for the straight wiring 1, 2, 3. Sizes other than 0 and 3 must be refused here
// because mapping() reads three elements unchecked.
Result<void> checkWiring(const std::string& what, const std::vector<int>& wiring) {
  if (!wiring.empty() && wiring.size() != 3) {
    return fail(
        fmt::format("{}: Wiring names the site phase of each of its three phases, not {} values", what, wiring.size()));
  }
  for (const int p : wiring) {
    if (p < 0 || p > 3)
      return fail(fmt::format("{}: Wiring has site phases 1 to 3 (0: not connected), not {}", what, p));
  }
  return {};
}

// Only the success of the lookup matters; the transport found is dropped. The role takes part, so
// a driver is checked for the kind of device it is used as.
Result<void> checkDriver(const std::string& what, Role role, const std::string& driver) {
  if (auto t = TransportOf(role, driver); !t) return fail(what + ": " + t.error().message());
  return {};
}

// Stops at the first rule broken and returns its message, so a file with several mistakes reports
// them one at a time. The value checks come before BuildModel, which relies on the list sizes they
// establish.
Result<void> check(const SiteFile& s) {
  if (s.Network < 1 || s.Network > 254) return fail("Network must lie between 1 and 254 (addresses 127.N.x.y)");
  if (s.Port == 0) return fail("Port must not be 0");
  if (!std::isfinite(s.StartHour) || s.StartHour < 0 || s.StartHour >= 24) {
    return fail("StartHour must lie in [0, 24)");
  }
  if (!finiteAtLeast(s.Traffic.ArrivalsPerHour, 0)) return fail("Traffic: ArrivalsPerHour must be 0 or more");
  // A mean stay of 0 passes finiteAtLeast, hence the second test; PeriodMinutes and DayLengthHours
  // are handled the same way.
  if (!finiteAtLeast(s.Traffic.MeanStayMinutes, 0) || s.Traffic.MeanStayMinutes == 0) {
    return fail("Traffic: MeanStayMinutes must be more than 0");
  }
  if (!finiteAtLeast(s.Traffic.CarResponseSeconds, 0)) return fail("Traffic: CarResponseSeconds must be 0 or more");
  if (!finiteAtLeast(s.Daemon.PollingIntervalSeconds, 0.001)) {
    return fail("Daemon: PollingIntervalSeconds must be 0.001 or more");
  }
  if (s.Daemon.AvailableGridCurrent && !finiteAtLeast(*s.Daemon.AvailableGridCurrent, 0)) {
    return fail("Daemon: AvailableGridCurrent must be 0 A or more");
  }
  for (const FuseSpec& f : s.Fuses) {
    if (auto r = checkPhases("fuse '" + f.Id + "'", "Max", f.Max); !r) return r;
  }
  // No main meter at all is accepted; only a second one is an error.
  int mainMeters = 0;
  for (const MeterSpec& m : s.Meters) {
    const std::string what = "meter '" + m.Id + "'";
    if (auto r = checkWiring(what, m.Wiring); !r) return r;
    if (auto r = checkDriver(what, Role::Meter, m.Driver); !r) return r;
    mainMeters += m.MainMeter ? 1 : 0;
  }
  if (mainMeters > 1) return fail("only one meter can be the main meter");
  for (const BaseLoadSpec& l : s.BaseLoads) {
    const std::string what = "base load '" + l.Id + "'";
    if (auto r = checkPhases(what, "Mean", l.Mean); !r) return r;
    if (auto r = checkPhases(what, "Swing", l.Swing); !r) return r;
    if (!finiteAtLeast(l.PeriodMinutes, 0) || l.PeriodMinutes == 0) {
      return fail(what + ": PeriodMinutes must be more than 0");
    }
  }
  for (const PvSpec& p : s.PvInverters) {
    const std::string what = "PV inverter '" + p.Id + "'";
    if (auto r = checkWiring(what, p.Wiring); !r) return r;
    if (auto r = checkDriver(what, Role::PvInverter, p.Driver); !r) return r;
    if (!finiteAtLeast(p.PeakCurrent, 0)) return fail(what + ": PeakCurrent must be 0 A or more");
    if (!std::isfinite(p.SunriseHour) || !finiteAtLeast(p.DayLengthHours, 0) || p.DayLengthHours == 0 ||
        p.DayLengthHours > 24) {
      return fail(what + ": SunriseHour must be a number and DayLengthHours lie in (0, 24]");
    }
  }
  for (const ChargerSpec& c : s.Chargers) {
    const std::string what = "charger '" + c.Id + "'";
    if (auto r = checkWiring(what, c.Wiring); !r) return r;
    if (auto r = checkDriver(what, Role::Charger, c.Driver); !r) return r;
    const uint16_t port = FixedPortOf(c.Driver).value_or(s.Port);
    // A trial run with a placeholder host, done for its error alone: it brings a Mode that the
    // driver refuses to light while the file is read. DaemonConfiguration makes the real
    // parameters later with the planned address.
    if (auto p = DriverParamsOf(Role::Charger, c.Driver, "127.0.0.1", port, c.Mode); !p) {
      return fail(what + ": " + p.error().message());
    }
    // MinCurrent is tested first, so it is a finite number by the time it serves as the lower
    // bound of MaxCurrent. Equal values are allowed.
    if (!finiteAtLeast(c.MinCurrent, 0) || !finiteAtLeast(c.MaxCurrent, c.MinCurrent)) {
      return fail(what + ": MinCurrent must be 0 A or more and MaxCurrent at least MinCurrent");
    }
    if (c.Car && (!finiteAtLeast(c.Car->MaxCurrent, 0) || !finiteAtLeast(c.Car->CapacityKWh, 0) ||
                  !finiteAtLeast(c.Car->EnergyKWh, 0))) {
      return fail(what + ": the car's MaxCurrent, CapacityKWh and EnergyKWh must be 0 or more");
    }
  }
  // The limit keeps the third part of the address within a byte: the last of 64000 devices has n =
  // 63999, and 63999 / 250 = 255.
  if (PlanAddresses(s).size() > kMaxDevices) {
    return fail(fmt::format("a site has at most {} devices on the network", kMaxDevices));
  }
  // The structure: unique ids, one grid connection, parents that are fuses.
  if (auto model = BuildModel(s); !model) return fail(model.error());
  return {};
}

// Takes either no values or three; checkWiring guarantees this for a file that was read through
// ReadSiteFile.
PhaseMapping mapping(const std::vector<int>& wiring) {
  if (wiring.empty()) return PhaseMapping{1, 2, 3};
  return PhaseMapping{wiring[0], wiring[1], wiring[2]};
}

Phases phases(const std::vector<double>& values) {
  return values.empty() ? Phases{} : Phases{values[0], values[1], values[2]};
}

std::string endpointText(const Endpoint& e) { return e.Host + ":" + std::to_string(e.Port); }

}  // namespace

Result<SiteFile> ReadSiteFile(std::string_view text) {
  auto site = json::decode<SiteFile>(text);
  if (!site) return fail(site.error());
  if (auto r = check(*site); !r) return fail(r.error());
  return site;
}

// Fuses are added before the devices and loads that name them as parent or measuring point. The
// first entry the site refuses ends the build with its error, and the partly built site is
// discarded.
Result<Site> BuildModel(const SiteFile& s) {
  Site site;
  for (const FuseSpec& f : s.Fuses) {
    Fuse fuse{.Id = f.Id, .Parent = f.Parent};
    // With an empty Max the loop does not run and the fuse keeps the model's default maxima.
    for (size_t x = 0; x < f.Max.size() && x < 3; ++x) fuse.Max[x] = f.Max[x];
    if (auto r = site.Add(std::move(fuse)); !r) return fail(r.error());
  }
  if (site.Fuses().empty()) return fail("the site has no fuse: the grid connection is a fuse without Parent");
  for (const MeterSpec& m : s.Meters) {
    if (auto r = site.Add(Meter{.Id = m.Id, .At = m.At, .Wiring = mapping(m.Wiring)}); !r) return fail(r.error());
  }
  for (const BaseLoadSpec& l : s.BaseLoads) {
    BaseLoad load{.Id = l.Id,
                  .Parent = l.Parent,
                  .Mean = phases(l.Mean),
                  .Swing = phases(l.Swing),
                  .PeriodSeconds = l.PeriodMinutes * 60};
    if (auto r = site.Add(std::move(load)); !r) return fail(r.error());
  }
  for (const PvSpec& p : s.PvInverters) {
    // The model counts in seconds: a sunrise at hour 6 becomes 21600 and a day of 12 hours becomes
    // 43200.
    PvInverter pv{.Id = p.Id,
                  .Parent = p.Parent,
                  .Wiring = mapping(p.Wiring),
                  .PeakCurrent = p.PeakCurrent,
                  .DayStartSeconds = p.SunriseHour * 3600,
                  .DayLengthSeconds = p.DayLengthHours * 3600};
    if (auto r = site.Add(std::move(pv)); !r) return fail(r.error());
  }
  for (const ChargerSpec& c : s.Chargers) {
    Charger charger{.Id = c.Id, .Parent = c.Parent, .Wiring = mapping(c.Wiring)};
    // A charger whose driver takes no limits will never be sent one, so it starts with its
    // MaxCurrent on all three phases. The others keep the model's initial limit until one is
    // written.
    if (!TakesLimits(c.Driver)) charger.Limit = {c.MaxCurrent, c.MaxCurrent, c.MaxCurrent};
    if (c.Car) {
      // The response time comes from the Traffic section, so a car plugged in by the file follows
      // a lowered limit after the same delay as set there for every car.
      charger.PluggedIn = Car{.MaxCurrent = c.Car->MaxCurrent,
                              .ThreePhase = c.Car->ThreePhase,
                              .CapacityKWh = c.Car->CapacityKWh,
                              .EnergyKWh = c.Car->EnergyKWh,
                              .ResponseSeconds = s.Traffic.CarResponseSeconds};
    }
    if (auto r = site.Add(std::move(charger)); !r) return fail(r.error());
  }
  return site;
}

std::vector<PlannedDevice> PlanAddresses(const SiteFile& s) {
  std::vector<PlannedDevice> out;
  out.reserve(s.Meters.size() + s.PvInverters.size() + s.Chargers.size());
  auto add = [&](const std::string& id, const std::string& driver) {
    const size_t n = out.size();
    const std::string host = fmt::format("127.{}.{}.{}", s.Network, n / 250, n % 250 + 1);
    out.push_back(PlannedDevice{id, driver, Endpoint{host, FixedPortOf(driver).value_or(s.Port)}});
  };
  // Changing this order, or adding a device in the middle of the file, moves the addresses of
  // those after it. DaemonConfiguration depends on the same order.
  for (const MeterSpec& m : s.Meters) add(m.Id, m.Driver);
  for (const PvSpec& p : s.PvInverters) add(p.Id, p.Driver);
  for (const ChargerSpec& c : s.Chargers) add(c.Id, c.Driver);
  return out;
}

Result<SiteConfiguration> DaemonConfiguration(const SiteFile& s) {
  SiteConfiguration config;
  config.DeviceConfigurations.emplace();
  auto& devices = *config.DeviceConfigurations;
  const std::vector<PlannedDevice> planned = PlanAddresses(s);
  size_t next = 0;  // planned devices come in the order they are added below

  // Without three values the maxima stay unset, which is how an unlimited fuse reaches the daemon.
  auto maxima = [](DeviceConfiguration& d, const std::vector<double>& max) {
    if (max.size() != 3) return;
    d.MaxCurrentPhase1 = max[0];
    d.MaxCurrentPhase2 = max[1];
    d.MaxCurrentPhase3 = max[2];
  };
  for (const FuseSpec& f : s.Fuses) {
    DeviceConfiguration d{.DriverType = "BREAKER",
                          .DriverParams = RawJson{"{}"},
                          .Name = f.Id,
                          .Description = "simulated fuse",
                          .PhaseMapping = PhaseMapping{1, 2, 3}};
    if (!f.Parent.empty()) d.ParentDeviceId = f.Parent;
    maxima(d, f.Max);
    // The fuse without a parent becomes the root. Its phases are summed for the available current,
    // so three phases of 63 A give 189 A; an unlimited grid fuse sets no sum.
    if (f.Parent.empty()) {
      config.RootDeviceID = f.Id;
      double sum = 0;
      for (const double m : f.Max) sum += m;
      if (!f.Max.empty()) config.AvailableGridCurrent = sum;
    }
    devices[f.Id] = std::move(d);
  }
  // Comes after the fuse loop so that a value given in the Daemon section replaces the sum.
  if (s.Daemon.AvailableGridCurrent) config.AvailableGridCurrent = s.Daemon.AvailableGridCurrent;

  // Each call consumes the next planned address, so it must run exactly once per device and in
  // PlanAddresses order; a skipped or extra call would shift the addresses of the devices that
  // follow. The returned pointer leads into the devices map, and callers finish the entry through
  // it before adding another.
  auto simulated = [&](Role role, const std::string& id, const std::string& parent, const std::string& driver,
                       const std::vector<int>& wiring, const std::string& mode = "") -> Result<DeviceConfiguration*> {
    const PlannedDevice& p = planned.at(next++);
    auto params = DriverParamsOf(role, driver, p.At.Host, p.At.Port, mode);
    if (!params) return fail(id + ": " + params.error().message());
    DeviceConfiguration& d = devices[id];
    d = DeviceConfiguration{.DriverType = driver,
                            .DriverParams = RawJson{*params},
                            .ParentDeviceId = parent,
                            .Name = id,
                            .Description = "simulated " + driver + " at " + endpointText(p.At),
                            .PhaseMapping = mapping(wiring)};
    return &d;
  };
  // A meter's parent in the daemon's tree is the fuse whose flow it measures.
  for (const MeterSpec& m : s.Meters) {
    auto d = simulated(Role::Meter, m.Id, m.At, m.Driver, m.Wiring);
    if (!d) return fail(d.error());
    (*d)->IsMainMeter = m.MainMeter;
    // A meter below the grid measures devices the daemon knows already;
    // counting it as a load of its own would count them twice.
    (*d)->IgnoreState = !m.MainMeter;
  }
  for (const PvSpec& p : s.PvInverters) {
    auto d = simulated(Role::PvInverter, p.Id, p.Parent, p.Driver, p.Wiring);
    if (!d) return fail(d.error());
    (*d)->GreenEnergy = true;
  }
  for (const ChargerSpec& c : s.Chargers) {
    auto d = simulated(Role::Charger, c.Id, c.Parent, c.Driver, c.Wiring, c.Mode);
    if (!d) return fail(d.error());
    (*d)->MaxCurrentPhase1 = (*d)->MaxCurrentPhase2 = (*d)->MaxCurrentPhase3 = c.MaxCurrent;
    (*d)->MinCurrentPhase1 = (*d)->MinCurrentPhase2 = (*d)->MinCurrentPhase3 = c.MinCurrent;
    (*d)->EvseControllerId = "evse-" + c.Id;
  }

  config.Strategy = s.Daemon.Strategy;
  // Left-out parameters become an empty JSON object, so the configuration carries valid JSON in
  // either case.
  config.StrategyParameters = s.Daemon.StrategyParameters.text.empty() ? RawJson{"{}"} : s.Daemon.StrategyParameters;
  // The cast turns fractional seconds into whole ticks of Duration, dropping any remainder. The
  // same interval then serves for polling and updating, while the heartbeat stays at 10 seconds
  // whatever the file says.
  const auto interval =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s.Daemon.PollingIntervalSeconds));
  config.PollingInterval = interval;
  config.UpdateInterval = interval;
  config.HeartbeatInterval = std::chrono::seconds(10);
  config.CollectMetrics = true;
  return config;
}

}  // namespace loadwarden::sitesim
