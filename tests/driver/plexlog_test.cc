/*
 * Checks the PLEXLOG driver against a simulated Modbus server whose input registers the fixture
 * fills once. The mode text in the parameters picks which registers a read uses, so the tests
 * build a gateway per mode and compare power and energy. Later tests overwrite single registers or
 * inject faults before reading again.
 */
#include "driver/drivertest.h"

namespace loadwarden::driver {
namespace {

using testing::ModbusFault;
using ::testing::StartsWith;

class PlexlogTest : public DriverTest {
 protected:
  PlexlogTest() {
    // Two 32-bit values fill addresses 0 to 3: 4200 at 0 and 1, 800 at 2 and 3. The energies at 8
    // and 11 are each followed by their power-of-ten exponent.
    server_.setInput(4, 0, uint32Registers({4200, 800}));
    server_.setInput(4, 8, uint32Registers({1234}));
    server_.setInput(4, 10, {3});
    server_.setInput(4, 11, uint32Registers({56}));
    server_.setInput(4, 13, {0});
    server_.setInput(4, 19, {0xFFFF, 0xFF9C});  // -100 W
  }

  // The mode is spliced into the JSON unescaped, so it must not contain quotes or backslashes.
  DriverPtr gateway(const std::string& mode) {
    // Transport and encoding are forced; the unit is the site's.
    return mustInit("PLEXLOG", R"({"Mode":")" + mode + R"(","Modbus":)" + unforcedModbus(4) + "}");
  }
};

TEST_F(PlexlogTest, EachModeReadsItsRegisterSet) {
  struct Case {
    std::string mode;
    double power;
    std::optional<EnergyReading> energy;
  };
  const Timestamp now = clock_.now();
  // SOLAR negates its readings: 1234 with exponent 3 gives an export of 1234000 and a total of
  // -1234000. Mode names are case-sensitive, so "solar" reads the signed power at 19, as an empty
  // mode does, and has no energy.
  const Case cases[] = {
      {"SOLAR", -4200, EnergyReading{.ExportTotal = 1234000, .Total = -1234000, .Timestamp = now}},
      {"USAGE", 800, EnergyReading{.ExportTotal = 56, .Total = 56, .Timestamp = now}},
      {"solar", -100, std::nullopt},
      {"", -100, std::nullopt},
  };
  for (const auto& c : cases) {
    DriverPtr d = gateway(c.mode);
    ThreePhasePowerReading ac;
    ac.Power.Total = c.power;
    DeviceState expected;
    expected.PowerReading = PowerReading{.AC = ac, .Timestamp = now};
    expected.EnergyReading = c.energy;
    EXPECT_EQ(mustRead(d), expected) << c.mode;
  }
  EXPECT_EQ(*gateway("USAGE")->GetDeviceMetadata(ctx_), DeviceMetadata{.Model = "Plexlog Open Gateway"});
}

// An exponent no counter survives leaves the energy unknown; the power still counts.
TEST_F(PlexlogTest, AnEnergyBeyondAnyCounterIsLeftOut) {
  for (uint16_t exponent : {309, 65535, 19}) {
    server_.setInput(4, 10, {exponent});
    const DeviceState state = mustRead(gateway("SOLAR"));
    EXPECT_FALSE(state.EnergyReading.has_value()) << exponent;
    EXPECT_EQ(state.PowerReading->AC->Power.Total, -4200) << exponent;
  }
  // 1234 times 10^15 is 1.234e18, which still fits a signed 64-bit count.
  server_.setInput(4, 10, {15});
  EXPECT_EQ(mustRead(gateway("SOLAR")).EnergyReading->ExportTotal, 1234000000000000000);
}

TEST_F(PlexlogTest, FailuresNameTheirStep) {
  DriverPtr d = gateway("USAGE");
  const std::string failure = "modbus exception 4 (server device failure)";
  // Addresses 3 and 12 are the second registers of their 32-bit values, so a fault there fails the
  // whole value.
  for (auto [address, error] : {std::pair<uint16_t, std::string>{3, "reading power: "}, {12, "reading total: "},
                                {13, "reading exponent: "}}) {
    // Without this the previous address would keep failing and hide the later step.
    server_.clearFaults();
    server_.addFault(ModbusFault::exception(4).at(address));
    EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), error + failure);
  }
  server_.refuseConnections(true);
  EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), StartsWith("unable to open modbus connection: "));
  EXPECT_THAT(errorOf(init("PLEXLOG", "[")), StartsWith("unmarshal JSON params: "));
}

}  // namespace
}  // namespace loadwarden::driver
