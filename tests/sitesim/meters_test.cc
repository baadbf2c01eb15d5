#include "tools/sitesim/meters.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "driver/factory.h"
#include "log/memorysink.h"
#include "strategy/current.h"
#include "tools/sitesim/serialline.h"

namespace loadwarden::sitesim {
namespace {

constexpr double kHour = 3600;

// grid (3 × 63 A) ─ main meter (its L1 on site phase 2, L2 on 3, L3 on 1),
//                  base load {4, 6, 8}, c1 with a car drawing 16 A a phase
//                ├ roof ─ roof meter, PV (12 A a phase at midday, 6 h into the run)
//                └ annex ─ annex meter (its L1 on site phase 3, L2 on 1, L3 on 2),
//                          base load {10, 0, 0}, PV (5 A a phase at midday)
std::shared_ptr<SharedSite> MakeSite() {
  auto shared = std::make_shared<SharedSite>();
  Site& site = shared->site;
  auto must = [](Result<void> r) { ASSERT_TRUE(r.has_value()) << r.error().message(); };
  must(site.Add(Fuse{.Id = "grid", .Max = {63, 63, 63}}));
  must(site.Add(Fuse{.Id = "roof", .Parent = "grid"}));
  must(site.Add(Fuse{.Id = "annex", .Parent = "grid"}));
  must(site.Add(Meter{.Id = "main", .At = "grid", .Wiring = {2, 3, 1}}));
  must(site.Add(Meter{.Id = "roofmeter", .At = "roof", .Wiring = {1, 2, 3}}));
  must(site.Add(Meter{.Id = "annexmeter", .At = "annex", .Wiring = {3, 1, 2}}));
  must(site.Add(BaseLoad{.Id = "building", .Parent = "grid", .Mean = {4, 6, 8}}));
  must(site.Add(BaseLoad{.Id = "workshop", .Parent = "annex", .Mean = {10, 0, 0}}));
  must(site.Add(Charger{
      .Id = "c1", .Parent = "grid", .Wiring = {1, 2, 3}, .Limit = {16, 16, 16}, .PluggedIn = Car{.MaxCurrent = 32}}));
  must(site.Add(PvInverter{.Id = "pv", .Parent = "roof", .Wiring = {1, 2, 3}, .PeakCurrent = 12}));
  must(site.Add(PvInverter{.Id = "pv2", .Parent = "annex", .Wiring = {1, 2, 3}, .PeakCurrent = 5}));
  return shared;
}

// A simulated device where its driver finds it: on the farm at 127.0.0.1,
// or on a serial line of its own.
struct Served {
  ModbusFarm farm;
  std::unique_ptr<SerialLine> line;
  std::string params;
};

void Serve(const std::string& type, std::shared_ptr<RegisterDevice> device, Served& served) {
  if (MeterOnSerialLine(type)) {
    auto line = SerialLine::Open(std::move(device), 1);
    ASSERT_TRUE(line.has_value()) << line.error().message();
    served.line = std::move(*line);
    auto params = MeterSerialDriverParams(type, served.line->Port());
    ASSERT_TRUE(params.has_value()) << params.error().message();
    served.params = *params;
    return;
  }
  ASSERT_FALSE(MeterFixedPort(type).has_value());
  const auto port = served.farm.Serve("127.0.0.1", 0, std::move(device));
  ASSERT_TRUE(port.has_value()) << port.error().message();
  ASSERT_TRUE(served.farm.Start().has_value());
  auto params = MeterDriverParams(type, "127.0.0.1", *port);
  ASSERT_TRUE(params.has_value()) << params.error().message();
  served.params = *params;
}

driver::DriverPtr InitDriver(const std::string& id, const std::string& type, const std::string& params) {
  auto logger = std::make_shared<log::Logger>(std::make_shared<log::MemorySink>());
  auto driver = driver::MakeDriver(id, type, logger);
  EXPECT_TRUE(driver.has_value()) << driver.error().message();
  if (!driver) return nullptr;
  const auto init = (*driver)->Init(Context{}, RawJson{params});
  EXPECT_TRUE(init.has_value()) << init.error().message();
  return init ? *driver : nullptr;
}

// Every simulated type, read by the daemon's own driver over a real
// connection at midday: what the model measures at a meter (or feeds at an
// inverter) arrives as the reading's currents, and the strategies' own
// direction of the reading tells consumption from production as the model
// does: a draw from the grid (the main meter, its wiring rotated) as
// consumption, PV feeding into the grid (the roof) as production, and a meter
// that draws on one phase and feeds on the others (the annex) phase by phase
// where the type reports each phase's power. A type that reports one total
// power can tell one direction only; the Plexlog meter set reports no
// currents at all, so only its power is checked.
TEST(SimulatedMeters, TheDaemonsDriverReadsWhatTheModelMeasures) {
  enum Kind { kMeter, kInverter };
  const struct {
    std::string type;
    Kind kind;
    std::string id;
    Phases expected;  // signed as the strategies' direction: + drawn, − fed
    bool currents;    // whether the type reports the phase currents
    std::string model;
  } cases[] = {
      {"METER", kMeter, "main", {5, 7, 13}, true, "SIM-METER"},
      {"METER", kMeter, "roofmeter", {-12, -12, -12}, true, "SIM-METER"},
      {"METER", kMeter, "annexmeter", {-5, 5, -5}, true, "SIM-METER"},
      {"CG_EM500", kMeter, "main", {5, 7, 13}, true, "EM540DINAV23XS1X"},
      {"CG_EM500", kMeter, "roofmeter", {-12, -12, -12}, true, "EM540DINAV23XS1X"},
      {"CG_EM500", kMeter, "annexmeter", {-5, 5, -5}, true, "EM540DINAV23XS1X"},
      {"HUAWEI", kMeter, "main", {5, 7, 13}, true, "SmartLogger GRID"},
      {"HUAWEI", kMeter, "roofmeter", {-12, -12, -12}, true, "SmartLogger GRID"},
      {"PLEXLOG", kMeter, "main", {5, 7, 13}, false, "Plexlog Open Gateway"},
      {"PLEXLOG", kMeter, "roofmeter", {-12, -12, -12}, false, "Plexlog Open Gateway"},
      {"GENERIC", kMeter, "main", {5, 7, 13}, true, ""},
      {"GENERIC", kMeter, "roofmeter", {-12, -12, -12}, true, ""},
      {"GENERIC", kMeter, "annexmeter", {-5, 5, -5}, true, ""},
      {"INVERTER", kInverter, "pv", {-12, -12, -12}, true, "SIM-INVERTER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.id);
    auto shared = MakeSite();
    {
      std::lock_guard lock(shared->mu);
      shared->t = 6 * kHour;
      // The site is as drawn above.
      const auto model = c.kind == kMeter ? shared->site.Measure(c.id, shared->t) : shared->site.Feed(c.id, shared->t);
      ASSERT_TRUE(model.has_value());
      const double sign = c.kind == kMeter ? 1 : -1;
      for (size_t x = 0; x < 3; ++x) ASSERT_DOUBLE_EQ(sign * (*model)[x], c.expected[x]);
    }
    auto device =
        c.kind == kMeter ? MakeSimulatedMeter(c.type, shared, c.id) : MakeSimulatedPvInverter(c.type, shared, c.id);
    ASSERT_TRUE(device.has_value()) << device.error().message();
    Served served;
    Serve(c.type, *device, served);
    if (HasFatalFailure()) return;
    const driver::DriverPtr driver = InitDriver(c.id, c.type, served.params);
    ASSERT_NE(driver, nullptr);

    const auto metadata = driver->GetDeviceMetadata(Context{});
    ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
    EXPECT_EQ(metadata->Model, c.model);

    const auto state = driver->GetDeviceState(Context{});
    ASSERT_TRUE(state.has_value()) << state.error().message();
    ASSERT_TRUE(state->PowerReading && state->PowerReading->AC);
    const ThreePhasePowerReading& ac = *state->PowerReading->AC;
    ASSERT_TRUE(ac.Power.Total.has_value());
    EXPECT_NEAR(*ac.Power.Total, kVolts * (c.expected[0] + c.expected[1] + c.expected[2]), 1e-6);
    if (!c.currents) {
      EXPECT_FALSE(ac.Current.L1 || ac.Current.L2 || ac.Current.L3);
      continue;
    }
    EXPECT_TRUE(state->PowerReading->IsValid());
    const strategy::Current d = strategy::ToDirectionalCurrent(*state->PowerReading);
    EXPECT_NEAR(d.L1, c.expected[0], 1e-9);
    EXPECT_NEAR(d.L2, c.expected[1], 1e-9);
    EXPECT_NEAR(d.L3, c.expected[2], 1e-9);
  }
}

// The counters of the types whose drivers read them run with what the meter
// measures: an hour of the night's draw at the main meter is imported, an
// hour ending at midday on the roof is exported (at the currents of the
// later reading).
TEST(SimulatedMeters, CountersRunWithWhatTheMeterMeasures) {
  const struct {
    std::string type;
    std::string meter;
    double from, to;  // the two readings
    Phases imported;  // Wh per phase between them
    int64_t exported;
  } cases[] = {
      // The night: base load and c1 on site phases {30, 22, 24}, seen rotated.
      {"CG_EM500", "main", 20 * kHour, 21 * kHour, {22 * kVolts, 24 * kVolts, 30 * kVolts}, 0},
      {"GENERIC", "main", 20 * kHour, 21 * kHour, {22 * kVolts, 24 * kVolts, 30 * kVolts}, 0},
      {"CG_EM500", "roofmeter", 5 * kHour, 6 * kHour, {0, 0, 0}, 3 * 12 * 230},
      {"GENERIC", "roofmeter", 5 * kHour, 6 * kHour, {0, 0, 0}, 3 * 12 * 230},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.meter);
    auto shared = MakeSite();
    auto device = MakeSimulatedMeter(c.type, shared, c.meter);
    ASSERT_TRUE(device.has_value()) << device.error().message();
    Served served;
    Serve(c.type, *device, served);
    if (HasFatalFailure()) return;
    const driver::DriverPtr driver = InitDriver(c.meter, c.type, served.params);
    ASSERT_NE(driver, nullptr);
    auto readAt = [&](double t) {
      {
        std::lock_guard lock(shared->mu);
        shared->t = t;
      }
      auto state = driver->GetDeviceState(Context{});
      EXPECT_TRUE(state.has_value() && state->EnergyReading);
      return state && state->EnergyReading ? *state->EnergyReading : EnergyReading{};
    };
    const EnergyReading before = readAt(c.from);
    const EnergyReading after = readAt(c.to);
    auto grown = [](const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
      return a && b ? *b - *a : int64_t{-1};
    };
    EXPECT_EQ(grown(before.ImportL1, after.ImportL1), c.imported[0]);
    EXPECT_EQ(grown(before.ImportL2, after.ImportL2), c.imported[1]);
    EXPECT_EQ(grown(before.ImportL3, after.ImportL3), c.imported[2]);
    EXPECT_EQ(grown(before.ImportTotal, after.ImportTotal), c.imported[0] + c.imported[1] + c.imported[2]);
    EXPECT_EQ(grown(before.ExportTotal, after.ExportTotal), c.exported);
  }
}

}  // namespace
}  // namespace loadwarden::sitesim
