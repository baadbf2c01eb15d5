/*
 * Tests the ALPITRONIC_HYPERCHARGER driver against a simulated Modbus server: what it reads from a
 * connector's registers, which power it writes for a current target, and how it reports bad
 * settings and failed requests. One fixture helper fills the registers of a connector, the other
 * builds the driver for a connector number. Both need the same number, since it fixes the register
 * block the driver addresses.
 */
#include "driver/drivertest.h"

namespace loadwarden::driver {
namespace {

using testing::ModbusFault;
using testing::ModbusRequest;
using testing::ModbusWrite;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

class HyperChargerTest : public DriverTest {
 protected:
  // Connector n charging a vehicle that asks for 22080 W.
  void connector(uint16_t n, uint16_t status = 2) {
    // Connector blocks lie one hundred registers apart, so connector 2 starts at 200. Counted from
    // there the input table holds the status at 0, voltage at 1 and 2, current at 3, power at 4
    // and 5, and requested power at 10 and 11. Pairs have the high word first: 0x0001, 0x86A0 is
    // 100000 W.
    const uint16_t base = static_cast<uint16_t>(n * 100);
    server_.setInput(1, 6, textRegisters("HYC300-0042", 12));
    server_.setInput(1, 18, {1});
    server_.setInput(1, base, {status, 0, 800, 125, 0x0001, 0x86A0});
    server_.setInput(1, base + 10, uint32Registers({22080}));
    server_.setHolding(1, base, {0, 0});
  }

  // The settings name unit 9, yet the expected requests and writes go to unit 1, where connector()
  // puts its registers: the driver does not use the configured unit.
  DriverPtr hypercharger(int connectorNumber) {
    return mustInit("ALPITRONIC_HYPERCHARGER",
                    "{\"ConnectorNumber\":" + std::to_string(connectorNumber) + ",\"Modbus\":" + unforcedModbus(9) + "}");
  }
};

TEST_F(HyperChargerTest, ReadsItsConnectorsBlockAndTurnsTheRequestedPowerIntoAmperes) {
  connector(2);
  DriverPtr d = hypercharger(2);
  DeviceState expected;
  expected.PowerReading = PowerReading{.DC = SimplePowerReading{.Voltage = 800, .Current = 125, .Power = 100000}};
  // 22080 W over 230 V: 96 A summed over the phases.
  expected.RequestedCurrent = 96;
  EXPECT_EQ(mustRead(d), expected);
  EXPECT_THAT(server_.requests(), ElementsAre(ModbusRequest{1, 4, 200, 1}, ModbusRequest{1, 4, 201, 2},
                                              ModbusRequest{1, 4, 203, 1}, ModbusRequest{1, 4, 204, 2},
                                              ModbusRequest{1, 4, 210, 2}));
  // In these states the driver reports 0 A and skips the read at 210. The 22080 W are still in the
  // registers, so a driver that ignored the status would report 96.
  for (uint16_t status : {0, 4, 7, 9}) {
    connector(2, status);
    server_.clearLog();
    EXPECT_EQ(mustRead(d).RequestedCurrent, 0) << status;
    EXPECT_THAT(server_.requests(), Not(Contains(ModbusRequest{1, 4, 210, 2}))) << status;
  }
  for (uint16_t status : {1, 3, 5, 6}) {
    connector(2, status);
    EXPECT_EQ(mustRead(d).RequestedCurrent, 96) << status;
  }
}

// The target total is already summed over the phases: 32 A is 230 × 32 W.
// Fed three-phase and drawing the same on each phase, the charger may take
// the smallest phase target on each wired phase, as a power at the site's
// lowest voltage (207 V when it measured none).
TEST_F(HyperChargerTest, WritesThePowerForTheSmallestPhaseTargetOnEachWiredPhase) {
  connector(2);
  DriverPtr d = hypercharger(2);
  struct Case {
    TargetDeviceState target;
    std::array<bool, 3> wired;
    std::optional<double> voltage;
    uint32_t watts;
  };
  // The power is the smallest wired target times the number of wired phases times the voltage: 10
  // × 3 × 230 = 6900 W. With the third phase not wired its 3 A do not count, giving 16 × 2 × 230 =
  // 7360 W. Smallest targets of 5.9 A, 3 A and below zero write 0. The last row exceeds 32 bits
  // and is held at the largest value.
  const Case cases[] = {
      {{32, 32, 32, 96}, {true, true, true}, 220, 21120},
      {{32, 32, 32, 96}, {true, true, true}, std::nullopt, 19872},
      {{10, 12, 14, 36}, {true, true, true}, 230, 6900},
      {{16, 16, 3, 35}, {true, true, false}, 230, 7360},
      {{16, 16, 3, 35}, {true, true, true}, 230, 0},
      {{5.9, 5.9, 5.9, 17.7}, {true, true, true}, 230, 0},
      {{-3, -3, -3, -9}, {true, true, true}, 230, 0},
      {{1e9, 1e9, 1e9, 3e9}, {true, true, true}, 230, 4294967295u},
  };
  for (const auto& c : cases) {
    TargetDeviceState target = c.target;
    target.DrawsOn = c.wired;
    target.SupplyVoltage = c.voltage;
    server_.clearLog();
    ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, target)), "") << target.ToString();
    EXPECT_THAT(server_.writes(),
                ElementsAre(ModbusWrite{1, 16, 200, {static_cast<uint16_t>(c.watts >> 16), static_cast<uint16_t>(c.watts)}}))
        << target.ToString();
  }
  // Without a total there is nothing to write.
  server_.clearLog();
  // An unchanged count shows that the driver does not even connect when there is no total.
  const int accepted = server_.accepted();
  ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{10, 10, 10, std::nullopt})), "");
  EXPECT_EQ(server_.accepted(), accepted);
}

TEST_F(HyperChargerTest, MetadataTellsSerialAndLoadManagement) {
  connector(1);
  DriverPtr d = hypercharger(1);
  EXPECT_EQ(*d->GetDeviceMetadata(ctx_), (DeviceMetadata{"alpitronic hypercharger", "HYC300-0042", "-",
                                                          AdditionalValues{{"loadManagementEnabled", true}}}));
  // The flag is true for 1 but not for every nonzero value: 2 reads as false.
  server_.setInput(1, 18, {2});
  EXPECT_EQ((*d->GetDeviceMetadata(ctx_)->Additional)["loadManagementEnabled"], Any(false));
}

TEST_F(HyperChargerTest, FailuresAreTheModbusErrorsOrNameTheirStep) {
  connector(1, 6);
  DriverPtr d = hypercharger(1);
  const std::string failure = "modbus exception 4 (server device failure)";
  // One address from each of the five reads, the second register where a read spans two. Status 6
  // matters here: in a state such as 0 the requested power at 110 and 111 would not be read.
  for (uint16_t address : {100, 102, 103, 105, 111}) {
    server_.clearFaults();
    server_.addFault(ModbusFault::exception(4).at(address));
    EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), failure) << address;
  }
  server_.clearFaults();
  server_.addFault(ModbusFault::exception(4).at(18));
  EXPECT_EQ(errorOf(d->GetDeviceMetadata(ctx_)), "reading load management enabled: " + failure);
  server_.clearFaults();
  // The serial number takes twelve registers from 6, so 17 is its last one.
  server_.addFault(ModbusFault::exception(4).at(17));
  EXPECT_EQ(errorOf(d->GetDeviceMetadata(ctx_)), "reading serial number: " + failure);
  server_.addFault(ModbusFault::exception(4).at(100).forFunction(16));
  EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18})), "writing requested power: " + failure);
  server_.refuseConnections(true);
  EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), StartsWith("open client: "));
}

TEST_F(HyperChargerTest, RefusesAConnectorBeyondTheRegisterSpace) {
  // 655 × 100 = 65500 still leaves room for the block below 65536, while 656 would start at 65600.
  // The largest number does not fit 32 bits and must appear in the message uncut.
  EXPECT_TRUE(init("ALPITRONIC_HYPERCHARGER", params("\"ConnectorNumber\":655,")).has_value());
  for (const char* number : {"656", "-1", "100000000000"}) {
    EXPECT_EQ(errorOf(init("ALPITRONIC_HYPERCHARGER", params(std::string("\"ConnectorNumber\":") + number + ","))),
              std::string("connector number ") + number + " is outside 0 to 655");
  }
  EXPECT_THAT(errorOf(init("ALPITRONIC_HYPERCHARGER", params("\"ConnectorNumber\":1.5,"))),
              StartsWith("JSON unmarshal params: "));
}

}  // namespace
}  // namespace loadwarden::driver
