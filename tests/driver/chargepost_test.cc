/*
 * Polls the CHARGE_POST driver against a simulated station on a fixed port, separate from the
 * fixture's usual server_. The constructor fills the station's input registers once; the tests
 * then compare a reading with them, or inject faults and check the error texts. The driver only
 * reads: a target is accepted without any traffic.
 */
#include "driver/drivertest.h"

namespace loadwarden::driver {
namespace {

using testing::ModbusFault;
using testing::ModbusServer;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The station listens on port 1502 only.
class ChargePostTest : public DriverTest {
 protected:
  // Floats take two registers, high word first, so the six values at 1010 reach up to 1021: three
  // voltages, then three currents. 6.5 and 6.25 are exact in binary, which lets the test compare
  // them for equality.
  ChargePostTest() {
    station_->setInput(1, 1, uint32Registers({2023000017}));
    station_->setInput(1, 1000, float32Registers({1500}));
    station_->setInput(1, 1010, float32Registers({230, 231, 229, 6.5f, 6.25f, 0}));
    station_->setInput(1, 1022, float32Registers({12.3456f, 0.5f}));
    station_->setInput(1, 7006, {8750});
    station_->setInput(1, 12505, uint32Registers({32}));
  }

  // Names another port, unit, transport and word order: all overridden.
  std::string chargePost() const {
    // The port is that of server_, so a driver that kept it would never reach station_.
    return R"({"Modbus":{"DeviceId":9,"ConnectionType":"RTU","Tcp":{"Host":")" + station_->host() +
           R"(","Port":)" + std::to_string(server_.port()) + R"(},"WordOrder":"LOW_WORD_FIRST"}})";
  }

  // Created before the constructor's body runs, which already writes to it.
  std::unique_ptr<ModbusServer> station_ = ModbusServer::onFixedPort(1502);
};

TEST_F(ChargePostTest, ReadsTheStationOnItsOwnPortAtUnitOne) {
  DriverPtr d = mustInit("CHARGE_POST", chargePost());
  ThreePhasePowerReading ac;
  // The register holds +1500; the driver reverses the sign.
  ac.Power.Total = -1500;
  ac.Voltage = {.L1N = 230, .L2N = 231, .L3N = 229};
  ac.Current = {6.5, 6.25, 0};
  DeviceState expected;
  expected.PowerReading = PowerReading{.AC = ac, .Timestamp = clock_.now()};
  // The register counts hundredths of a percent: 8750 / 100 = 87.5.
  expected.StateOfCharge = StateOfCharge{.Value = 87.5, .Timestamp = clock_.now()};
  expected.RequestedCurrent = 32;
  // The counters are scaled by 1000 and cut, not rounded: 12.3456 becomes 12345.6 and then 12345.
  expected.EnergyReading = EnergyReading{.ImportTotal = 12345, .ExportTotal = 500, .Timestamp = clock_.now()};
  EXPECT_EQ(mustRead(d), expected);

  auto metadata = d->GetDeviceMetadata(ctx_);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  EXPECT_EQ(*metadata, (DeviceMetadata{.Model = "ChargePost", .SerialNumber = "2023000017"}));
}

// A station that takes no limit cannot be given a share of the current: what
// it draws is load nobody controls.
TEST_F(ChargePostTest, IsNeitherControllableNorGivenAShare) {
  DriverPtr d = mustInit("CHARGE_POST", chargePost());
  EXPECT_FALSE(d->IsControllable());
  EXPECT_FALSE(d->DistributeCurrent());
}

TEST_F(ChargePostTest, AcceptsTargetsWithoutTouchingTheStation) {
  DriverPtr d = mustInit("CHARGE_POST", chargePost());
  EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{16, 16, 16, 48})), "");
  // No connection at all was accepted, so Init does not connect either.
  EXPECT_EQ(station_->accepted(), 0);
  EXPECT_THAT(station_->requests(), IsEmpty());
}

TEST_F(ChargePostTest, EachFailingStepNamesItself) {
  DriverPtr d = mustInit("CHARGE_POST", chargePost());
  const std::string failure = "modbus exception 4 (server device failure)";
  struct Case {
    uint16_t address;
    std::string error;
  };
  // 1015 and 1023 lie inside their blocks, not at the start: a fault in any register of a block
  // fails that step.
  const Case cases[] = {
      {1000, "reading power: " + failure},
      {1015, "reading voltages and currents: " + failure},
      {7006, "reading state of charge: " + failure},
      {12505, "reading requested current: " + failure},
      {1023, "reading total energy: " + failure},
  };
  for (const auto& c : cases) {
    // Without this, the fault of an earlier case could be the one reported.
    station_->clearFaults();
    station_->addFault(ModbusFault::exception(4).at(c.address));
    EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), c.error);
  }
  station_->clearFaults();
  station_->addFault(ModbusFault::exception(4).at(1));
  EXPECT_EQ(errorOf(d->GetDeviceMetadata(ctx_)), "open modbus client: " + failure);
  station_->refuseConnections(true);
  // Only the start is compared, because the system's own reason for the refusal follows the port.
  EXPECT_THAT(errorOf(d->GetDeviceMetadata(ctx_)), StartsWith("open modbus client: connect tcp://" + station_->host() + ":1502: "));
  EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), StartsWith("open modbus client: "));
}

}  // namespace
}  // namespace loadwarden::driver
