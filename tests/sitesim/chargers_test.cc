#include "tools/sitesim/chargers.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "driver/factory.h"
#include "log/memorysink.h"

namespace loadwarden::sitesim {
namespace {

// A virtual Compleo charger, read and limited by the daemon's own driver over
// a real socket: the car draws what the written limit allows, and the
// driver sees it.
TEST(SimulatedCompleo, TheDriverReadsTheCarAndItsLimitsReachTheModel) {
  auto shared = std::make_shared<SharedSite>();
  ASSERT_TRUE(shared->site.Add(Fuse{.Id = "grid", .Max = {32, 32, 32}}).has_value());
  ASSERT_TRUE(shared->site.Add(Charger{.Id = "c1", .Parent = "grid", .Wiring = {1, 2, 3}}).has_value());

  ModbusFarm farm;
  const auto port = farm.Serve("127.0.0.1", 0, std::make_shared<CompleoCharger>(shared, "c1"));
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(farm.Start().has_value());

  auto logger = std::make_shared<log::Logger>(std::make_shared<log::MemorySink>());
  auto driver = driver::MakeDriver("c1", "COMPLEO", logger);
  ASSERT_TRUE(driver.has_value()) << driver.error().message();
  const Context ctx;
  ASSERT_TRUE(
      (*driver)
          ->Init(ctx, RawJson{R"({"Modbus": {"Tcp": {"Host": "127.0.0.1", "Port": )" + std::to_string(*port) + "}}}"})
          .has_value());

  const auto metadata = (*driver)->GetDeviceMetadata(ctx);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  EXPECT_EQ(metadata->SerialNumber, "SIM-c1");

  // No car: nothing flows and nothing is asked for.
  auto state = (*driver)->GetDeviceState(ctx);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(state->PowerReading->AC->Current.L1, 0);
  EXPECT_EQ(state->RequestedCurrent, 0);

  // A car arrives; with no limit yet it waits, and asks for current.
  {
    std::lock_guard lock(shared->mu);
    shared->site.FindCharger("c1")->PluggedIn = Car{.MaxCurrent = 16};
  }
  state = (*driver)->GetDeviceState(ctx);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->PowerReading->AC->Current.L2, 0);
  EXPECT_GT(state->RequestedCurrent.value_or(0), 0);

  // The limit written reaches the model, and the car draws it.
  ASSERT_TRUE((*driver)->ApplyTargetState(ctx, TargetDeviceState{10.7, 10.7, 10.7, 32.1}).has_value());
  {
    std::lock_guard lock(shared->mu);
    EXPECT_EQ(shared->site.FindCharger("c1")->Limit, (Phases{10, 10, 10}));
  }
  state = (*driver)->GetDeviceState(ctx);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->PowerReading->AC->Current.L1, 10);
  EXPECT_EQ(state->PowerReading->AC->Current.L3, 10);
  EXPECT_EQ(state->PowerReading->AC->Power.Total, 6900);

  // Beyond the car's own maximum it takes no more.
  ASSERT_TRUE((*driver)->ApplyTargetState(ctx, TargetDeviceState{32, 32, 32, 96}).has_value());
  state = (*driver)->GetDeviceState(ctx);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->PowerReading->AC->Current.L2, 16);
}

}  // namespace
}  // namespace loadwarden::sitesim
