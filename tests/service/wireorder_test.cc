// A cycle's writes reach the chargers in a safe order: lowerings first, and
// raises only into room that the cars have already left, on the replaceable
// clock.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "fakes.h"

namespace loadwarden::service {
namespace {

using namespace std::chrono_literals;
using testing::ServiceFixture;

// Two chargers of up to 32 A per phase behind a 32 A grid connection.
SiteConfiguration twoChargers() {
  SiteConfiguration c;
  c.DeviceConfigurations = DeviceConfigurationMap{
      {"grid", DeviceConfiguration{.DriverType = "BREAKER", .Name = "Grid", .MaxCurrentPhase1 = 32,
                                   .MaxCurrentPhase2 = 32, .MaxCurrentPhase3 = 32}},
      {"c1", DeviceConfiguration{.DriverType = "TEST", .ParentDeviceId = "grid", .Name = "Charger 1",
                                 .MaxCurrentPhase1 = 32, .MaxCurrentPhase2 = 32, .MaxCurrentPhase3 = 32}},
      {"c2", DeviceConfiguration{.DriverType = "TEST", .ParentDeviceId = "grid", .Name = "Charger 2",
                                 .MaxCurrentPhase1 = 32, .MaxCurrentPhase2 = 32, .MaxCurrentPhase3 = 32}},
  };
  c.RootDeviceID = "grid";
  c.Strategy = "DEMO";
  c.PollingInterval = std::chrono::seconds(1);
  return c;
}

TargetDeviceState amperes(double a) { return {a, a, a, 3 * a}; }

struct Wire {
  explicit Wire(ServiceFixture& f) : f(f) {
    for (const char* id : {"c1", "c2"}) {
      f.drivers.behaviour(id)->apply = [this, id = std::string(id)](const TargetDeviceState& t) -> Result<void> {
        std::lock_guard lock(mu);
        writes.emplace_back(id, *t.CurrentPhase1);
        if (failing == id) return fail("refused");
        return {};
      };
    }
    f.poll();  // makes the drivers
  }
  // Applies targets and returns the writes, in the order they reached the chargers.
  std::vector<std::pair<std::string, double>> apply(double c1, double c2) {
    {
      std::lock_guard lock(mu);
      writes.clear();
    }
    f.service->applyTargetState(Context(), f.service->snapshot(), {{"c1", amperes(c1)}, {"c2", amperes(c2)}});
    std::lock_guard lock(mu);
    return writes;
  }
  // What each charger was told last.
  std::map<std::string, double> last(const std::vector<std::pair<std::string, double>>& w) {
    std::map<std::string, double> out;
    for (const auto& [id, a] : w) out[id] = a;
    return out;
  }

  ServiceFixture& f;
  std::mutex mu;
  std::vector<std::pair<std::string, double>> writes;
  std::string failing;
};

TEST(WriteOrder, ARaiseGoesOutAfterTheLoweringThatMakesRoomAndOnlyOnceTheCarHasFollowed) {
  ManualClock clock;
  ScopedClock scoped(clock);
  ServiceFixture f(twoChargers());
  Wire wire(f);

  // After the start nothing is known: each charger is held to what its car
  // draws (nothing here) until that write has held for 5 s.
  EXPECT_EQ(wire.last(wire.apply(16, 16)), (std::map<std::string, double>{{"c1", 0}, {"c2", 0}}));
  clock.advance(5s);
  EXPECT_EQ(wire.last(wire.apply(16, 16)), (std::map<std::string, double>{{"c1", 16}, {"c2", 16}}));
  clock.advance(10s);

  // c1 falls to 8 first; c2 may rise only once c1's car must have followed.
  const auto writes = wire.apply(8, 24);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], (std::pair<std::string, double>{"c1", 8}));
  EXPECT_EQ(writes[1], (std::pair<std::string, double>{"c2", 16}));
  clock.advance(4s);
  EXPECT_EQ(wire.last(wire.apply(8, 24))["c2"], 16);
  clock.advance(1s);
  EXPECT_EQ(wire.last(wire.apply(8, 24))["c2"], 24);
}

TEST(WriteOrder, AFailedLoweringHoldsBackEveryRaiseThatNeedsItsRoom) {
  ManualClock clock;
  ScopedClock scoped(clock);
  ServiceFixture f(twoChargers());
  Wire wire(f);
  wire.apply(16, 16);
  clock.advance(5s);
  wire.apply(16, 16);
  clock.advance(10s);

  wire.failing = "c1";
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_EQ(wire.last(wire.apply(8, 24))["c2"], 16) << cycle;
    clock.advance(10s);
  }
  wire.failing.clear();
  wire.apply(8, 24);
  clock.advance(5s);
  EXPECT_EQ(wire.last(wire.apply(8, 24))["c2"], 24);
}

}  // namespace
}  // namespace loadwarden::service
