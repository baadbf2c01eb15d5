/*
 * Runs the COMPLEO driver against a scripted Modbus server and compares what it reads, writes and
 * reports with fixed expectations. Each test fills the registers with charger(), builds the driver
 * through its JSON parameters, then calls it and looks at the result, the server's request log or
 * its connection count. The log keeps growing, so it is cleared before a call whose traffic is
 * judged alone. Faults are armed just before the call they are to hit.
 */
#include <chrono>
#include <limits>

#include "driver/drivertest.h"

namespace loadwarden::driver {
namespace {

using testing::ModbusFault;
using testing::ModbusRequest;
using testing::ModbusWrite;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class CompleoTest : public DriverTest {
 protected:
  void charger(const std::string& charging = "C2") {
    // The leading spaces are deliberate: the serial number is expected without them.
    server_.setInput(1, 25, textRegisters("  EB1234567", 25));
    server_.setInput(1, 200, textRegisters("1.2.3", 25));
    server_.setInput(1, 275, textRegisters(charging, 2));
    server_.setInput(1, 1006, float32Registers({10, 10, 9.5f}));
    server_.setHolding(1, 1012, std::vector<uint16_t>(6, 0));
  }

  DriverPtr compleo() { return mustInit("COMPLEO", params()); }
};

TEST_F(CompleoTest, ReadsThePhaseCurrentsAndAsksForAllItGivesWhileAVehicleWantsCurrent) {
  charger();
  // Unit, transport and encoding are the charger's, whatever the parameters say.
  DriverPtr d = mustInit("COMPLEO", "{\"Modbus\":" + unforcedModbus(9) + "}");
  ThreePhasePowerReading ac;
  ac.Current = {10, 10, 9.5};
  // No power register is set up, so the total follows from the currents: (10 + 10 + 9.5) A * 230 V
  // = 6785 W.
  ac.Power.Total = 6785;
  DeviceState expected;
  expected.PowerReading = PowerReading{.AC = ac, .Timestamp = clock_.now()};
  // The sum over the phases: 3 * 32 A.
  expected.RequestedCurrent = 96;
  EXPECT_EQ(mustRead(d), expected);
  EXPECT_THAT(server_.requests(), ElementsAre(ModbusRequest{1, 4, 1006, 6}, ModbusRequest{1, 4, 275, 2}));

  struct Case {
    std::string charging;
    double requested;
  };
  for (const auto& c : {Case{"A1", 0}, Case{"B1", 96}, Case{"B2", 96}, Case{"C1", 96}, Case{"F", 0},
                        Case{"E0", 0}, Case{"", 0}}) {
    // Only the state changes. The currents stay at 29.5 A in all, so A1 giving 0 shows that the
    // request does not depend on what is drawn.
    server_.setInput(1, 275, textRegisters(c.charging, 2));
    EXPECT_EQ(mustRead(d).RequestedCurrent, c.requested) << c.charging;
  }
}

TEST_F(CompleoTest, WritesEachPhasesTargetInWholeAmperesUpTo32InOneRequest) {
  charger();
  DriverPtr d = compleo();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    TargetDeviceState target;
    std::array<bool, 3> wired;
    std::vector<float> limits;
  };
  // Fractions are cut off, not rounded: 16.9 gives 16. 40 is capped at 32. The fourth number is
  // the total, which no expected value follows.
  const Case cases[] = {
      {{16.9, 40, 6.2, 63.1}, {true, true, true}, {16, 32, 6}},
      // Less than a car charges with is nothing, and so is not a number.
      {{5.9, 16, 0, 21.9}, {true, true, true}, {0, 16, 0}},
      {{-3, nan, 6, 3}, {true, true, true}, {0, 0, 6}},
      // Nothing on a phase the charger is not wired to.
      {{16, 16, 16, 48}, {true, true, false}, {16, 16, 0}},
      {{16, 16, 16, 48}, {false, true, false}, {0, 16, 0}},
  };
  for (const auto& c : cases) {
    TargetDeviceState target = c.target;
    target.DrawsOn = c.wired;
    server_.clearLog();
    ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, target)), "") << target.ToString();
    const auto writes = server_.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].function, 16);
    EXPECT_EQ(writes[0].address, 1012);
    EXPECT_EQ(float32Values(writes[0].values), c.limits) << target.ToString();
  }

  // Without one of the phases nothing is written, and that is no failure.
  server_.clearLog();
  // An absent phase holds back the whole write, whereas NaN above is written as 0 for its phase
  // alone.
  EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{16, std::nullopt, 16, 32})), "");
  EXPECT_THAT(server_.writes(), IsEmpty());
}

TEST_F(CompleoTest, ReadsItsIdentityOnceAndMakesDoWithoutIt) {
  charger();
  DriverPtr d = compleo();
  // The fault is gone after one hit, so a second read would succeed; the incomplete identity must
  // be kept all the same.
  server_.addFault(ModbusFault::exception(2).at(200).once());
  auto first = d->GetDeviceMetadata(ctx_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (DeviceMetadata{.Model = "eBOX", .SerialNumber = "EB1234567"}));
  server_.clearLog();
  EXPECT_EQ(*d->GetDeviceMetadata(ctx_), *first);
  EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(CompleoTest, EachFailingStepNamesItself) {
  charger();
  DriverPtr d = compleo();
  const std::string failure = "modbus exception 4 (server device failure)";
  // A fault hits any request that covers its address: 1008 lies in the read of 1006 to 1011, 1015
  // below in the write of 1012 to 1017.
  server_.addFault(ModbusFault::exception(4).at(1008).once());
  EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), "read currents: " + failure);
  server_.addFault(ModbusFault::exception(4).at(275).once());
  EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), "read mode3 state: " + failure);
  server_.addFault(ModbusFault::exception(4).at(1015).once());
  EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18})),
            "applying target state for phases: " + failure);
  server_.refuseConnections(true);
  // The identity has not been read in this test, so this call has to connect.
  EXPECT_THAT(errorOf(d->GetDeviceMetadata(ctx_)), StartsWith("open client: "));
  EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), StartsWith("open client: "));
  EXPECT_THAT(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18})), StartsWith("open client: "));
  EXPECT_THAT(errorOf(init("COMPLEO", "{\"Modbus\":1}")), StartsWith("unmarshal JSON params: "));
}

// The charger needs a quarter of a second between connections, also when two
// operations overlap; a lower bound only.
TEST_F(CompleoTest, RestsAfterEveryConnection) {
  charger();
  DriverPtr d = compleo();
  const auto start = std::chrono::steady_clock::now();
  std::thread other([&] { EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), ""); });
  EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18})), "");
  other.join();
  // Two rests of 250 ms, so the one after the last connection counts too; a mere gap between the
  // two would give only 250 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(server_.accepted(), 2);
}

}  // namespace
}  // namespace loadwarden::driver
