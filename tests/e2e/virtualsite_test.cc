// The real loadwarden daemon running a virtual site: chargers of five
// families with cars, behind two sub-distributions, answering over Modbus TCP
// as real ones would. Whether a fuse holds is judged by what flows in the
// site's model, the way the site's own meters see it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "e2e/process.h"
#include "e2e/siterun.h"
#include "tools/sitesim/simulation.h"

namespace loadwarden::testing {
namespace {

using namespace sitesim;

ChargerSpec charger(const std::string& id, const std::string& parent, const std::string& driver,
                    std::vector<int> wiring, bool threePhaseCar) {
  return ChargerSpec{
      .Id = id,
      .Parent = parent,
      .Driver = driver,
      .Wiring = std::move(wiring),
      .MinCurrent = 6,
      .MaxCurrent = 16,
      .Car = CarSpec{.MaxCurrent = 16, .ThreePhase = threePhaseCar, .CapacityKWh = 1000, .EnergyKWh = 0}};
}

// grid 3 × 40 A ─ main meter, a building drawing {3, 8, 1} A, g1 (three-phase car)
//              ├ sub-a 3 × 20 A ─ a1, a2 (three-phase cars, a2 rotated)
//              └ sub-b 3 × 25 A ─ b1 (single-phase car on site phase 2), b2 (three-phase, rotated)
// Every car could take 16 A: sub-a must share 20 A between two of them, and
// all five load site phase 2 of the grid connection, 80 A if nobody limits,
// where the building takes 8 A of the 40 already.
SiteFile smallSite() {
  SiteFile site;
  // A network of its own, so that no other test process binds its addresses.
  site.Network = 100 + static_cast<int>(::getpid() % 150);
  site.Traffic.ArrivalsPerHour = 0;  // the cars stay for the whole run
  site.Daemon.PollingIntervalSeconds = 0.5;
  site.Fuses = {FuseSpec{.Id = "grid", .Max = {40, 40, 40}},
                FuseSpec{.Id = "sub-a", .Parent = "grid", .Max = {20, 20, 20}},
                FuseSpec{.Id = "sub-b", .Parent = "grid", .Max = {25, 25, 25}}};
  // A building that loads phase 2 most, seen only by the main meter.
  site.Meters = {MeterSpec{.Id = "main", .At = "grid", .Driver = "METER", .MainMeter = true}};
  site.BaseLoads = {BaseLoadSpec{.Id = "building", .Parent = "grid", .Mean = {3, 8, 1}, .Swing = {0, 0, 0}}};
  site.Chargers = {
      charger("g1", "grid", "ALFEN", {1, 2, 3}, true), charger("a1", "sub-a", "AMPERFIED_CONNECT", {1, 2, 3}, true),
      charger("a2", "sub-a", "BENDER", {2, 3, 1}, true), charger("b1", "sub-b", "COMPLEO", {2, 3, 1}, false),
      charger("b2", "sub-b", "ALPITRONIC_HYPERCHARGER", {3, 1, 2}, true)};
  return site;
}

std::string describe(const std::vector<Overload>& over) {
  std::string text;
  for (const Overload& o : over) {
    text += o.Fuse + " L" + std::to_string(o.SitePhase) + ": " + std::to_string(o.Amperes) + " A of " +
            std::to_string(o.Max) + " A\n";
  }
  return text;
}

// Starts the virtual site and the daemon on its configuration.
void startSite(const SiteFile& file, std::unique_ptr<Simulation>& sim, SiteRun& run) {
  auto made = Simulation::Make(file);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  sim = std::move(*made);
  ASSERT_TRUE(sim->Start().has_value());
  auto config = DaemonConfiguration(file);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  run.serve(*config);
  run.start();
}

TEST(VirtualSite, TheDaemonKeepsEveryFuseAndEveryCarCharges) {
  const SiteFile file = smallSite();
  std::unique_ptr<Simulation> sim;
  SiteRun run;
  ASSERT_NO_FATAL_FAILURE(startSite(file, sim, run));

  // Site time runs with the wall clock; the cars draw what the last written
  // limits allow.
  auto last = std::chrono::steady_clock::now();
  auto step = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now = std::chrono::steady_clock::now();
    sim->Advance(std::chrono::duration<double>(now - last).count());
    last = now;
  };
  auto everyCarCharges = [&] {
    std::lock_guard lock(sim->Shared()->mu);
    for (const Charger& c : sim->Shared()->site.Chargers()) {
      const Phases d = Site::Draw(c);
      if (!(d[0] + d[1] + d[2] > 0)) return false;
    }
    return true;
  };
  ASSERT_TRUE(waitFor([&] {
    step();
    return everyCarCharges();
  })) << sim->View()
      << run.diagnostics();

  // Every car's first current changes what the others and the building
  // leave on each phase; a cycle later the daemon has read it all. From
  // then on, for a few polling intervals, no fuse carries more than its maximum.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < settled) step();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    step();
    const auto over = sim->Overloads();
    ASSERT_TRUE(over.empty()) << describe(over) << sim->View() << run.diagnostics();
  }
  EXPECT_TRUE(everyCarCharges()) << sim->View();

  // The fuses are used, not merely kept: five chargers load site phase 2 of
  // the grid connection, which is shared out to its limit.
  Phases grid;
  {
    std::lock_guard lock(sim->Shared()->mu);
    grid = *sim->Shared()->site.Flow("grid", sim->Shared()->t);
  }
  // Nearly to its limit: the Bender takes whole amperes only.
  EXPECT_GT(grid[1], 38) << sim->View();
  EXPECT_LE(grid[1], 40) << sim->View();
}

// A car that comes while the others charge makes room for itself only as
// the others' cars follow their lowered limits, and those take their time. A
// daemon that raised the newcomer before then, or reckoned the others at
// their new limits at once, would overload the grid connection's site phase
// 2, which the others already share to its limit, for seconds.
TEST(VirtualSite, ACarArrivingWhileSlowCarsChargeWaitsForTheirRoom) {
  SiteFile file = smallSite();
  // Quicker than the daemon reckons: a car follows a write that many site
  // seconds after the site saw it, and the site's time trails the wall clock
  // by a step, which under emulation (the armhf tests) can be most of a
  // second. That lag must not make a wait of exactly the response time look
  // like an overlap; a daemon that did not wait at all still overloads the
  // grid for seconds.
  file.Traffic.CarResponseSeconds = 3.5;
  const std::optional<CarSpec> newcomer = file.Chargers[1].Car;  // a1, under sub-a with a2
  file.Chargers[1].Car.reset();
  std::unique_ptr<Simulation> sim;
  SiteRun run;
  ASSERT_NO_FATAL_FAILURE(startSite(file, sim, run));

  auto last = std::chrono::steady_clock::now();
  // The first overload seen, and in how many steps one was.
  std::string overload;
  int overloaded = 0;
  auto step = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now = std::chrono::steady_clock::now();
    sim->Advance(std::chrono::duration<double>(now - last).count());
    last = now;
    const auto over = sim->StepOverloads();
    if (over.empty()) return;
    if (overloaded++ == 0) overload = describe(over);
  };
  auto draw = [&](const std::string& id) {
    std::lock_guard lock(sim->Shared()->mu);
    const Phases d = Site::Draw(*sim->Shared()->site.FindCharger(id));
    return d[0] + d[1] + d[2];
  };
  // Four cars share site phase 2 of the grid connection to its limit.
  ASSERT_TRUE(waitFor([&] {
    step();
    return draw("a2") > 0 && draw("g1") > 0 && draw("b1") > 0 && draw("b2") > 0;
  })) << sim->View()
      << run.diagnostics();
  for (int i = 0; i < 100; ++i) step();  // two seconds for the site to settle
  overloaded = 0;

  {
    std::lock_guard lock(sim->Shared()->mu);
    SharedSite& shared = *sim->Shared();
    Car car{.MaxCurrent = newcomer->MaxCurrent, .CapacityKWh = newcomer->CapacityKWh,
            .EnergyKWh = newcomer->EnergyKWh, .ResponseSeconds = file.Traffic.CarResponseSeconds};
    shared.site.Plug(*shared.site.FindCharger("a1"), car, shared.t);
  }
  // The newcomer gets its share once a2's car has come down to make room,
  // and at no moment does sub-a carry both at once.
  ASSERT_TRUE(waitFor([&] {
    step();
    return draw("a1") > 0;
  })) << sim->View()
      << run.diagnostics();
  for (int i = 0; i < 100; ++i) step();
  EXPECT_EQ(overloaded, 0) << "first: " << overload << sim->View();
  EXPECT_GT(draw("a2"), 0) << sim->View();
}

}  // namespace
}  // namespace loadwarden::testing
