#include <cmath>
#include <limits>

#include "driver/drivertest.h"

namespace loadwarden::driver {
namespace {

using testing::ModbusFault;
using testing::ModbusRequest;
using testing::ModbusWrite;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class AlfenTest : public DriverTest {
 protected:
  // A charger at unit `unit` with a vehicle in state `charging`.
  void charger(uint8_t unit, const std::string& charging = "C2") {
    server_.setHolding(200, 140, textRegisters("NG910-60023", 17));
    server_.setHolding(200, 123, textRegisters("6.3.0-4110", 17));
    server_.setHolding(200, 157, textRegisters("ACE0123456", 11));
    server_.setHolding(unit, 306, float32Registers({230.1f, 231.2f, 229.3f, 400.5f, 401.5f, 399.5f, 0, 15.5f, 16, kNaN}));
    server_.setHolding(unit, 338, float32Registers({3565, 3699, 0, 7264}));
    server_.setHolding(unit, 378, float64Registers({1000.5, 2000.9, 12345.9, 15347.3}));
    server_.setHolding(unit, 1201, textRegisters(charging, 5));
    server_.setHolding(unit, 1210, {0, 0, 0, 0, 0, 0});
    server_.setHolding(unit, 1417, {0, 0, 0, 0});
  }

  std::string alfen(const std::string& mode, const std::string& block = "") const {
    return R"({"MaxCurrent":16,"Mode":")" + mode + R"(","Modbus":)" +
           (block.empty() ? server_.paramsJson(1) : block) + "}";
  }
};

TEST_F(AlfenTest, ReadsTheSocketAndAsksForThreeTimesItsMaximumWhileAVehicleWantsCurrent) {
  charger(1);
  // Without a DeviceId the charger is unit 1.
  DriverPtr d = mustInit("ALFEN", alfen("SOCKET", modbus(R"("ConnectionType":"TCP")")));
  const DeviceState state = mustRead(d);
  ThreePhasePowerReading ac;
  ac.Voltage = {.L1N = 230.1f, .L2N = 231.2f, .L3N = 229.3f, .L1L2 = 400.5f, .L1L3 = 399.5f, .L2L3 = 401.5f};
  ac.Current = {15.5, 16, std::nullopt};  // a NaN is no reading
  ac.Power = {3565, 3699, 0, 7264};
  DeviceState expected;
  expected.PowerReading = PowerReading{.AC = ac, .Timestamp = clock_.now()};
  expected.EnergyReading = EnergyReading{.ImportL1 = 1000, .ImportL2 = 2000, .ImportL3 = 12345, .ImportTotal = 15347,
                                         .Total = 15347, .TotalL1 = 1000, .TotalL2 = 2000, .TotalL3 = 12345};
  expected.RequestedCurrent = 48;
  EXPECT_EQ(state, expected);
  EXPECT_TRUE(d->IsControllable());
  EXPECT_TRUE(d->DistributeCurrent());
}

TEST_F(AlfenTest, OnlyAVehicleInStateBOrCAsksForCurrent) {
  charger(1);
  DriverPtr d = mustInit("ALFEN", alfen("SOCKET"));
  struct Case {
    std::string charging;
    double requested;
  };
  const Case cases[] = {{"A", 0}, {"B1", 48}, {"F", 0}, {"C1", 48}, {"B2", 48}, {"C3", 0}, {"C2", 48},
                        {" C2 ", 48}, {"E", 0}, {"C2C2", 0}, {"", 0}};
  for (const auto& c : cases) {
    server_.setHolding(1, 1201, textRegisters(c.charging, 5));
    EXPECT_EQ(mustRead(d).RequestedCurrent, c.requested) << "'" << c.charging << "'";
  }
}

TEST_F(AlfenTest, AsksTheConfiguredUnitAndTheIdentityAtUnit200) {
  charger(7);
  DriverPtr d = mustInit("ALFEN", alfen("SOCKET", server_.paramsJson(7)));
  ASSERT_TRUE(d->GetDeviceState(ctx_).has_value());
  auto metadata = d->GetDeviceMetadata(ctx_);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  EXPECT_EQ(*metadata, (DeviceMetadata{.Model = "NG910-60023", .SerialNumber = "ACE0123456",
                                       .FirmwareVersion = "6.3.0-4110"}));
  EXPECT_THAT(server_.requests(),
              ElementsAre(ModbusRequest{7, 3, 306, 20}, ModbusRequest{7, 3, 338, 8}, ModbusRequest{7, 3, 378, 16},
                          ModbusRequest{7, 3, 1201, 5}, ModbusRequest{200, 3, 140, 17},
                          ModbusRequest{200, 3, 123, 17}, ModbusRequest{200, 3, 157, 11}));
  // Read once, kept for the driver's life; the next reading is at the charger's unit again.
  server_.clearLog();
  EXPECT_EQ(*d->GetDeviceMetadata(ctx_), *metadata);
  ASSERT_TRUE(d->GetDeviceState(ctx_).has_value());
  EXPECT_EQ(server_.requests().front(), (ModbusRequest{7, 3, 306, 20}));
  EXPECT_EQ(server_.requests().size(), 4u);
}

// The unit id is the site's to choose; the rest is forced.
TEST_F(AlfenTest, TalksTcpInTheModbusDefaultEncodingWhateverTheParametersSay) {
  charger(9);
  DriverPtr d = mustInit("ALFEN", alfen("SOCKET", unforcedModbus(9)));
  EXPECT_EQ(mustRead(d).RequestedCurrent, 48);
  ASSERT_TRUE(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18}).has_value());
  EXPECT_EQ(float32Values(server_.writes().at(0).values), std::vector<float>{6});
  EXPECT_EQ(server_.writes().at(0).unit, 9);
}

TEST_F(AlfenTest, ASocketChargesOnOnePhaseBelow18AmperesInTotal) {
  charger(1);
  DriverPtr d = mustInit("ALFEN", alfen("SOCKET"));
  struct Case {
    TargetDeviceState target;
    float limit;
    uint16_t phases;
  };
  const Case cases[] = {{{16.5, 0, 0, 16.5}, 16.5f, 1},
                        {{6, 6, 6, 18}, 6, 3},
                        {{0, 0, 0, 0}, 0, 1},
                        {{32, 32, 32, 96}, 32, 3},
                        {{6, 6, 6, 17.99}, 17.99f, 1}};
  for (const auto& c : cases) {
    server_.clearLog();
    ASSERT_TRUE(d->ApplyTargetState(ctx_, c.target).has_value()) << c.target.ToString();
    const auto writes = server_.writes();
    ASSERT_EQ(writes.size(), 2u) << c.target.ToString();
    EXPECT_EQ(writes[0].function, 16);
    EXPECT_EQ(writes[0].address, 1210);
    EXPECT_EQ(float32Values(writes[0].values), std::vector<float>{c.limit}) << c.target.ToString();
    EXPECT_EQ(writes[1], (ModbusWrite{1, 6, 1215, {c.phases}}));
  }
}

TEST_F(AlfenTest, AnScnMasterIsWrittenPerPhaseAndNeverRead) {
  DriverPtr d = mustInit("ALFEN", alfen("SCN_MASTER"));
  EXPECT_EQ(*d->GetDeviceState(ctx_), DeviceState{});
  EXPECT_EQ(*d->GetDeviceMetadata(ctx_), DeviceMetadata{.Model = "Alfen SCN Master"});
  EXPECT_EQ(server_.accepted(), 0);
  EXPECT_TRUE(d->DistributeCurrent());

  server_.setHolding(1, 1417, {0, 0, 0, 0});
  ASSERT_TRUE(d->ApplyTargetState(ctx_, TargetDeviceState{10, 12, 14, 36}).has_value());
  const auto writes = server_.writes();
  ASSERT_EQ(writes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(writes[i].function, 16);
    EXPECT_EQ(writes[i].address, 1417 + i);
    EXPECT_EQ(float32Values(writes[i].values), std::vector<float>{10.0f + 2 * i});
  }

  server_.addFault(ModbusFault::exception(4).at(1419).forFunction(16));
  EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{10, 12, 14, 36})),
            "writing current limit L2: modbus exception 4 (server device failure)");
  EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{10, std::nullopt, 14, 24})),
            "target has no current for phase 2");
}

TEST_F(AlfenTest, AnScnSlaveIsReadButNeitherSharedNorWritten) {
  charger(1);
  DriverPtr d = mustInit("ALFEN", alfen("SCN_SLAVE"));
  EXPECT_FALSE(d->DistributeCurrent());
  EXPECT_TRUE(d->IsControllable());
  EXPECT_EQ(mustRead(d).RequestedCurrent, 48);
  const int accepted = server_.accepted();
  EXPECT_TRUE(d->ApplyTargetState(ctx_, TargetDeviceState{10, 12, 14, 36}).has_value());
  EXPECT_EQ(server_.accepted(), accepted);
  EXPECT_TRUE(server_.writes().empty());
}

// A mode the driver does not know is read like a socket, but a limit it
// never writes must not pass for one written.
TEST_F(AlfenTest, AnUnknownModeIsReadButItsLimitIsAFailure) {
  charger(1);
  DriverPtr d = mustInit("ALFEN", alfen("socket"));
  EXPECT_EQ(mustRead(d).RequestedCurrent, 48);
  EXPECT_TRUE(d->DistributeCurrent());
  EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18})),
            "mode \"socket\" is none of SOCKET, SCN_MASTER and SCN_SLAVE: no current limit written");
  EXPECT_TRUE(server_.writes().empty());
}

TEST_F(AlfenTest, EachFailingStepNamesItself) {
  charger(1);
  DriverPtr d = mustInit("ALFEN", alfen("SOCKET"));
  const std::string failure = "modbus exception 4 (server device failure)";
  struct Case {
    uint16_t address;
    uint8_t unit;
    std::function<std::string()> call;
    std::string error;
  };
  auto state = [&] { return errorOf(d->GetDeviceState(ctx_)); };
  auto metadata = [&] { return errorOf(d->GetDeviceMetadata(ctx_)); };
  auto apply = [&] { return errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18})); };
  const Case cases[] = {
      {306, 1, state, "reading voltage,current: " + failure},
      {338, 1, state, "reading power: " + failure},
      {378, 1, state, "reading energy: " + failure},
      {1201, 1, state, "reading charging state: " + failure},
      {140, 200, metadata, "reading model: " + failure},
      {123, 200, metadata, "reading firmware: " + failure},
      {157, 200, metadata, "reading serial number: " + failure},
      {1210, 1, apply, "writing current limit: " + failure},
      {1215, 1, apply, "writing phases: " + failure},
  };
  for (const auto& c : cases) {
    server_.clearFaults();
    server_.addFault(ModbusFault::exception(4).at(c.address).forUnit(c.unit));
    EXPECT_EQ(c.call(), c.error);
  }
  // A failed identity read is tried again at the next request.
  server_.clearFaults();
  EXPECT_EQ(metadata(), "");
}

TEST_F(AlfenTest, InitRefusesParametersItCannotUse) {
  struct Case {
    std::string params;
    std::string error;
  };
  const Case cases[] = {
      {"{", "JSON unmarshal params: "},
      {R"({"MaxCurrent":"16"})", "JSON unmarshal params: "},
      {R"({"Modbus":{"DeviceId":300}})", "JSON unmarshal params: "},
      {R"({"Modbus":{"Tcp":{"Port":70000}}})", "new modbus client: new client: invalid port 70000"},
  };
  for (const auto& c : cases) {
    auto d = init("ALFEN", c.params);
    ASSERT_FALSE(d.has_value()) << c.params;
    EXPECT_THAT(d.error().message(), StartsWith(c.error)) << c.params;
  }
}

}  // namespace
}  // namespace loadwarden::driver
