#include "driver/drivertest.h"

namespace loadwarden::driver {
namespace {

using testing::ModbusFault;
using testing::ModbusRequest;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class HuaweiTest : public DriverTest {
 protected:
  HuaweiTest() {
    server_.setHolding(3, 32272, {0, 123, 0, 118, 0xFFFF, 0xFF85});
    server_.setHolding(3, 32278, {0xFFFF, 0xF830});  // -2000 W: feed-in
    server_.setHolding(0, 40521, {0, 5000});
    server_.setHolding(0, 40525, {0, 4800});
    server_.setHolding(0, 40572, {0, 70, 0, 69, 0, 71});
    server_.setHolding(3, 0, {0, 42});
  }

  DriverPtr logger(const std::string& mode) {
    return mustInit("HUAWEI", R"({"Mode":")" + mode + R"(","Modbus":)" + unforcedModbus(3) + "}");
  }
};

TEST_F(HuaweiTest, EachModeReadsItsViewOfTheSite) {
  struct Case {
    std::string mode;
    ModbusRequest powerRead;
    double power;
    ThreePhaseCurrent current;
  };
  const Case cases[] = {
      // The grid as measured: feed-in negative. Currents in tenths, the
      // remainder kept; the meter signs them by direction, a fuse carries
      // their magnitude.
      {"GRID", {3, 3, 32278, 2}, -2000, {12.3, 11.8, 12.3}},
      // Production is negative, and the PV view has no currents.
      {"SOLAR", {0, 3, 40521, 2}, -5000, {}},
      {"INVERTER", {0, 3, 40525, 2}, -4800, {7, 6.9, 7.1}},
      // An unknown mode (case counts) reads register 0 at the configured unit, as it is.
      {"grid", {3, 3, 0, 2}, 42, {}},
  };
  for (const auto& c : cases) {
    server_.clearLog();
    DriverPtr d = logger(c.mode);
    ThreePhasePowerReading ac;
    ac.Power.Total = c.power;
    ac.Current = c.current;
    DeviceState expected;
    expected.PowerReading = PowerReading{.AC = ac, .Timestamp = clock_.now()};
    const DeviceState state = mustRead(d);
    EXPECT_EQ(state, expected) << c.mode;
    // With its three currents a reading enters the balance, feed-in or not.
    EXPECT_EQ(IsValid(state.PowerReading), c.current.L1.has_value()) << c.mode;
    EXPECT_EQ(server_.requests().front(), c.powerRead) << c.mode;
    EXPECT_EQ(*d->GetDeviceMetadata(ctx_), (DeviceMetadata{.Model = "SmartLogger " + c.mode, .Additional = AdditionalValues{}}));
  }
}

TEST_F(HuaweiTest, FailuresNameTheirStep) {
  DriverPtr d = logger("INVERTER");
  server_.addFault(ModbusFault::exception(4).at(40526));
  EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), "reading active power: modbus exception 4 (server device failure)");
  server_.clearFaults();
  server_.addFault(ModbusFault::exception(4).at(40575));
  EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), "reading currents: modbus exception 4 (server device failure)");
  server_.refuseConnections(true);
  EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), StartsWith("open client: "));
  EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{})), "");
  EXPECT_THAT(errorOf(init("HUAWEI", "{\"Mode\":1}")), StartsWith("JSON unmarshal params: "));
}

}  // namespace
}  // namespace loadwarden::driver
