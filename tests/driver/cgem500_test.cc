#include <filesystem>

#include "driver/drivertest.h"
#include "support/modbusrtu.h"

namespace loadwarden::driver {
namespace {

using testing::ModbusFault;
using testing::ModbusRequest;
using testing::ModbusRtuServer;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A signed 32-bit value as the meter sends it: low word first.
std::vector<uint16_t> lowFirst(std::initializer_list<int32_t> values) {
  std::vector<uint16_t> regs;
  for (int32_t v : values) {
    const auto u = static_cast<uint32_t>(v);
    regs.push_back(static_cast<uint16_t>(u));
    regs.push_back(static_cast<uint16_t>(u >> 16));
  }
  return regs;
}

std::vector<uint16_t> counters(std::initializer_list<uint64_t> values) {
  std::vector<uint16_t> regs;
  for (uint64_t v : values) {
    for (int shift = 0; shift < 64; shift += 16) regs.push_back(static_cast<uint16_t>(v >> shift));
  }
  return regs;
}

// The meter on a serial line: the driver forces RTU framing, big-endian
// registers with the low word first and 8 data bits; the line's other
// settings and the unit are the site's.
class CgEm500Test : public DriverTest {
 protected:
  CgEm500Test() {
    meter_.setHolding(7, 0, lowFirst({2301, 2312, 2289, 3995, 4001, 3987, 15432, 16000, 0, 35505, -1234, 0}));
    meter_.setHolding(7, 770, {0x1203});
    meter_.setHolding(7, 1280, counters({5'000'123'456, 0, 0, 0, 41000, 42000, 40456, 789}));  // past 32 bits
  }

  std::string emParams() const {
    auto p = meter_.params(7);
    return R"({"Modbus":{"DeviceId":7,"ConnectionType":"TCP","Rtu":{"SerialPort":")" + p.Rtu.SerialPort +
           R"(","Speed":19200,"StopBits":1,"DataBits":7},"ByteOrder":"LITTLE_ENDIAN","WordOrder":"HIGH_WORD_FIRST"}})";
  }

  ModbusRtuServer meter_;
};

TEST_F(CgEm500Test, ReadsMeasurementsAsRealNumbersAndCountersAsTheyAre) {
  DriverPtr d = mustInit("CG_EM500", emParams());
  ThreePhasePowerReading ac;
  ac.Voltage = {.L1N = 230.1, .L2N = 231.2, .L3N = 228.9, .L1L2 = 399.5, .L1L3 = 398.7, .L2L3 = 400.1};
  // Thousandths of an ampere are kept: whole amperes would hide up to 1 A a phase.
  ac.Current = {15.432, 16, 0};
  ac.Power = {3550.5, -123.4, 0, 3550.5 - 123.4};
  DeviceState expected;
  expected.PowerReading = PowerReading{.AC = ac, .Timestamp = clock_.now()};
  expected.EnergyReading = EnergyReading{.ImportL1 = 41000, .ImportL2 = 42000, .ImportL3 = 40456, .ImportTotal = 5'000'123'456,
                                         .ExportTotal = 789, .Total = 5'000'124'245, .Timestamp = clock_.now()};
  EXPECT_EQ(mustRead(d), expected);
  EXPECT_THAT(meter_.requests(), ElementsAre(ModbusRequest{7, 3, 0, 24}, ModbusRequest{7, 3, 1280, 32}));
  EXPECT_FALSE(d->IsControllable());
  EXPECT_FALSE(d->DistributeCurrent());
  EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18})), "");
}

// The meter signs its currents by the direction of the flow; a fuse carries
// their magnitude, and the direction stays in the power.
TEST_F(CgEm500Test, ReportsCurrentsSignedByDirectionAsMagnitudes) {
  meter_.setHolding(7, 12, lowFirst({-8000, 16000, -1, -18400, 36800, 0}));
  DriverPtr d = mustInit("CG_EM500", emParams());
  const DeviceState state = mustRead(d);
  EXPECT_EQ(state.PowerReading->AC->Current, (ThreePhaseCurrent{8, 16, 0.001}));
  EXPECT_EQ(state.PowerReading->AC->Power, (ThreePhasePower{-1840, 3680, 0, -1840 + 3680}));
  EXPECT_TRUE(IsValid(state.PowerReading));
}

// The meter sends L1-L2, L2-L3 and L3-L1 in this order; L3-L1 is shown as
// L1-L3, the same magnitude.
TEST_F(CgEm500Test, LineToLineVoltagesFollowTheMetersOrder) {
  meter_.setHolding(7, 6, lowFirst({4000, 4010, 4020}));
  const DeviceState state = mustRead(mustInit("CG_EM500", emParams()));
  ASSERT_TRUE(state.PowerReading && state.PowerReading->AC);
  const ThreePhaseVoltage& v = state.PowerReading->AC->Voltage;
  EXPECT_EQ(v.L1L2, 400);
  EXPECT_EQ(v.L2L3, 401);
  EXPECT_EQ(v.L1L3, 402);
}

TEST_F(CgEm500Test, TellsModelAndFirmwareAsFarAsItCan) {
  DriverPtr d = mustInit("CG_EM500", emParams());
  // The model code shares its register with the high word of a voltage.
  meter_.setHolding(7, 11, {1761});
  EXPECT_EQ(*d->GetDeviceMetadata(ctx_), (DeviceMetadata{.Model = "EM540DINAV23XS1PFA", .FirmwareVersion = "1.2.3"}));
  meter_.setHolding(7, 11, {1750});
  meter_.addFault(ModbusFault::exception(2).at(770));
  EXPECT_EQ(*d->GetDeviceMetadata(ctx_), DeviceMetadata{});
}

// Counters that cannot be read are left out, not reported as 0; without
// its measurements the meter's poll fails rather than report no load.
TEST_F(CgEm500Test, ANeverAnsweredBlockIsNoReading) {
  DriverPtr d = mustInit("CG_EM500", emParams());
  meter_.addFault(ModbusFault::exception(4).at(1290));
  const DeviceState state = mustRead(d);
  EXPECT_FALSE(state.EnergyReading.has_value());
  EXPECT_EQ(state.PowerReading->AC->Current.L1, 15.432);

  meter_.clearFaults();
  meter_.addFault(ModbusFault::exception(4).at(10));
  EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), "read measurements: modbus exception 4 (server device failure)");
}

// Meters on one serial line share its settings: a second meter asking for
// others is refused at its Init, which names the line and both settings.
TEST_F(CgEm500Test, ASecondMeterOnTheLineMustUseTheLinesSettings) {
  DriverPtr first = mustInit("CG_EM500", emParams());
  std::string second = emParams();
  second.replace(second.find("19200"), 5, "9600");
  const std::string port = meter_.params(7).Rtu.SerialPort;
  EXPECT_EQ(errorOf(init("CG_EM500", second)),
            "new modbus client: new client: serial line " + port + " (" + std::filesystem::canonical(port).string() +
                ") is in use at 19200 baud 8N1, not 9600 baud 8N1: every device on a line needs the same settings");
  EXPECT_TRUE(first->GetDeviceState(ctx_).has_value());
}

TEST_F(CgEm500Test, InitAndOpenFailuresNameTheirStep) {
  EXPECT_THAT(errorOf(init("CG_EM500", "{\"Modbus\":\"x\"}")), StartsWith("unmarshal JSON params: "));
  EXPECT_EQ(errorOf(init("CG_EM500", R"({"Modbus":{"Rtu":{"SerialPort":""}}})")),
            "new modbus client: new client: no serial port given");
  DriverPtr d = mustInit("CG_EM500", R"({"Modbus":{"Rtu":{"SerialPort":"/nonexistent/tty"}}})");
  EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), StartsWith("open client: "));
  EXPECT_THAT(errorOf(d->GetDeviceMetadata(ctx_)), StartsWith("open client: "));
}

}  // namespace
}  // namespace loadwarden::driver
