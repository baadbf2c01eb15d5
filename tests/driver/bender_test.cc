/*
 * Runs the Bender drivers against a simulated Modbus TCP server whose holding registers at unit 1
 * play the controller. Tests fill these registers with controller(), build a driver by its type
 * name, then poll it or apply a target, and compare the result and the server's log of requests
 * and writes. Registers, faults and log last for the whole test, so the loops overwrite what they
 * vary and clear the log before the calls they check. The fault tests let one register answer with
 * an exception and expect the error to name the step that touched it.
 */
#include <limits>

#include "driver/drivertest.h"

namespace loadwarden::driver {
namespace {

using testing::ModbusFault;
using testing::ModbusRequest;
using testing::ModbusWrite;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// This fixture fills no registers when it is constructed, so a test that talks to the controller
// calls controller() first and then changes single registers as it needs.
class BenderTest : public DriverTest {
 protected:
  // A controller with a vehicle charging (OCPP status 6).
  void controller() {
    server_.setHolding(1, 100, textRegisters("5.2", 2));
    server_.setHolding(1, 104, {6});
    server_.setHolding(1, 120, textRegisters("1.6", 2));
    server_.setHolding(1, 134, {32});
    // Expected back as "CC613": the trailing blank is dropped along with the NULs that pad the
    // text to ten registers.
    server_.setHolding(1, 142, textRegisters("CC613 ", 10));
    std::vector<uint16_t> meter(22, 0);
    // Index n is register 200 + n, and a value takes two registers, high word first. put(14, 0,
    // 15500) fills 214 and 215 and reads as 15500 mA, or 15.5 A. The high words of 1 catch a
    // driver that reads low words only, as it would report 0.
    const auto put = [&](size_t at, uint16_t high, uint16_t low) {
      meter[at] = high;
      meter[at + 1] = low;
    };
    put(6, 0, 3565);             // power L1
    put(8, 1, 0);                // power L2: 65536 W
    put(10, 0, 0);               // power L3
    put(12, 0xFFFF, 0xFFFF);     // current L1: not available
    put(14, 0, 15500);           // current L2: 15.5 A
    put(16, 1, 0);               // current L3: 65.536 A
    // Differs from the sum of the phases, 3565 + 65536 + 0 = 69101, so the expected 7264 can only
    // come from this register pair.
    put(20, 0, 7264);            // total power
    server_.setHolding(1, 200, meter);
    // 610 to 612 hold the controller's own limit for each phase, with 0 for none; 613 to 615 take
    // the targets the driver writes. Here phase 1 has no limit and phases 2 and 3 are held to 16
    // A.
    server_.setHolding(1, 610, {0, 16, 16, 0, 0, 0});
    server_.setHolding(1, 715, {16});
    server_.setHolding(1, 720, textRegisters("04A1B2C3", 10));
  }

  DriverPtr bender(const std::string& type = "BENDER") { return mustInit(type, params()); }
};

TEST_F(BenderTest, ReadsTheMeterBlockTheTagAndTheSmallerLimitOnThreePhases) {
  controller();
  DriverPtr d = bender();
  ThreePhasePowerReading ac;
  ac.Power = {3565, 65536, 0, 7264};
  // All 32 bits set means that there is no value. L1 must stay empty, as a plain conversion would
  // report 4294967.295 A.
  ac.Current = {std::nullopt, 15.5, 65.536};
  DeviceState expected;
  expected.PowerReading = PowerReading{.AC = ac, .Timestamp = clock_.now()};
  // The smaller of the vehicle's 16 A (register 715) and the operator's 32 A (register 134), added
  // up over three phases: 3 * 16 = 48.
  expected.RequestedCurrent = 48;
  expected.Additional = AdditionalValues{{"IdTag", "04A1B2C3"}};
  EXPECT_EQ(mustRead(d), expected);
  // The fields are unit, function, address and register count, and ElementsAre checks the order
  // too. The status in 104 has to come before 715, since it decides whether the vehicle's limit is
  // asked for.
  EXPECT_THAT(server_.requests(), ElementsAre(ModbusRequest{1, 3, 200, 22}, ModbusRequest{1, 3, 104, 1},
                                              ModbusRequest{1, 3, 720, 10}, ModbusRequest{1, 3, 715, 1},
                                              ModbusRequest{1, 3, 134, 1}));
}

// The requested current is three times the smaller limit: 20 and 10 give 30. A limit of 0xFFFF is
// unknown and drops out, so 0xFFFF and 20 give 60; with both unknown, 32 A a phase gives 96.
TEST_F(BenderTest, AsksForCurrentOnlyInTheChargingStatesAndNeverBeyondALimitItCanRead) {
  controller();
  DriverPtr d = bender();
  struct Case {
    uint16_t status;
    uint16_t vehicle;
    uint16_t operatorLimit;
    double requested;
  };
  const Case cases[] = {
      {2, 16, 32, 0},   {0, 16, 32, 0},   {6, 16, 32, 48},  {1, 20, 10, 30},   {5, 0, 32, 0},
      {7, 32, 32, 96},
      // One limit unknown: the other one holds.
      {6, 0xFFFF, 20, 60}, {6, 10, 0xFFFF, 30},
      // Neither known: what a Type 2 connection is built for.
      {6, 0xFFFF, 0xFFFF, 96},
  };
  for (const auto& c : cases) {
    server_.setHolding(1, 104, {c.status});
    server_.setHolding(1, 715, {c.vehicle});
    server_.setHolding(1, 134, {c.operatorLimit});
    server_.clearLog();
    EXPECT_EQ(mustRead(d).RequestedCurrent, c.requested) << c.status << " " << c.vehicle << " " << c.operatorLimit;
    // A status that rules out charging must give 0 without a request for the vehicle's limit.
    // Status 5 is exempt: its row has a vehicle limit of 0 A, which the driver may have to read to
    // arrive at 0.
    if (c.requested == 0 && c.status != 5) {
      EXPECT_THAT(server_.requests(), Not(Contains(ModbusRequest{1, 3, 715, 1}))) << c.status;
    }
  }
}

TEST_F(BenderTest, AControllerWithoutATagStillReads) {
  controller();
  DriverPtr d = bender();
  // Exception 2 is Modbus's "illegal data address", the answer for a register that does not exist.
  // The key "IdTag" then stays with an empty text and the poll goes on, whereas a fault in a limit
  // register fails the whole poll.
  server_.addFault(ModbusFault::exception(2).at(720));
  const DeviceState state = mustRead(d);
  EXPECT_EQ(state.Additional, (AdditionalValues{{"IdTag", ""}}));
  EXPECT_EQ(state.RequestedCurrent, 48);
}

// In the first case phase 3 asks for 31.6 A and gets its limit of 16. In the second, 7.9 becomes
// 7, because rounding to 8 would exceed the target. 5.5 A, a negative number, NaN or a controller
// limit of 4 all end as a written 0, not as a skipped write.
TEST_F(BenderTest, WritesEachPhaseInWholeAmperesNotAboveItsTargetAndHeldToTheControllersLimit) {
  controller();
  DriverPtr d = bender();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    TargetDeviceState target;
    std::array<bool, 3> wired;
    std::vector<uint16_t> controllerLimits;  // 0: none
    std::array<uint16_t, 3> written;
  };
  const Case cases[] = {
      {{10.5, 16.4, 31.6, 58.5}, {true, true, true}, {0, 16, 16}, {10, 16, 16}},
      {{7.9, 6.5, 32, 46.4}, {true, true, true}, {0, 0, 0}, {7, 6, 32}},
      // Less than a car charges with is nothing, from the target or from
      // the controller's own limit.
      {{0.4, 6.5, -3, std::nullopt}, {true, true, true}, {0, 0, 0}, {0, 6, 0}},
      {{5.5, 16, nan, 21.5}, {true, true, true}, {0, 0, 0}, {0, 16, 0}},
      {{16, 16, 16, 48}, {true, true, true}, {4, 0, 10}, {0, 16, 10}},
      // Nothing on a phase the controller is not wired to.
      {{16, 16, 16, 48}, {true, false, true}, {0, 0, 0}, {16, 0, 16}},
  };
  for (const auto& c : cases) {
    TargetDeviceState target = c.target;
    target.DrawsOn = c.wired;
    // Replaces 610 to 612 only; the registers the driver writes start right after them.
    server_.setHolding(1, 610, c.controllerLimits);
    server_.clearLog();
    ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, target)), "") << target.ToString();
    EXPECT_THAT(server_.writes(),
                ElementsAre(ModbusWrite{1, 6, 613, {c.written[0]}}, ModbusWrite{1, 6, 614, {c.written[1]}},
                            ModbusWrite{1, 6, 615, {c.written[2]}}))
        << target.ToString();
  }
  // A phase without a target: nothing is written.
  server_.clearLog();
  // Phases 1 and 2 have targets but are not written either, and the call still succeeds: one
  // missing phase holds back all three. A missing total does not, as the case with std::nullopt in
  // the table shows.
  ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{10, 10, std::nullopt, 20})), "");
  EXPECT_THAT(server_.writes(), IsEmpty());
}

// The master only writes: its state is empty and its metadata a fixed model name. The slave only
// reads: it accepts a target and reports success, but writes nothing. Even so, all three call
// themselves controllable.
TEST_F(BenderTest, TheThreeTypesShareOperationsButNotRoles) {
  controller();
  struct Case {
    const char* type;
    bool distributes;
    bool reads;
    bool writes;
  };
  const Case cases[] = {{"BENDER", true, true, true}, {"BENDER_MASTER", true, false, true},
                        {"BENDER_SLAVE", false, true, false}};
  for (const auto& c : cases) {
    DriverPtr d = bender(c.type);
    EXPECT_TRUE(d->IsControllable()) << c.type;
    EXPECT_EQ(d->DistributeCurrent(), c.distributes) << c.type;
    // Cleared ahead of both reads, so the empty log expected of the master covers the state and
    // the metadata.
    server_.clearLog();
    const DeviceState state = mustRead(d);
    const auto metadata = d->GetDeviceMetadata(ctx_);
    ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
    if (c.reads) {
      EXPECT_EQ(state.RequestedCurrent, 48) << c.type;
      EXPECT_EQ(*metadata, (DeviceMetadata{"CC613", "", "5.2", AdditionalValues{{"ProtocolVersion", "1.6"}}}));
    } else {
      EXPECT_EQ(state, DeviceState{}) << c.type;
      EXPECT_EQ(*metadata, DeviceMetadata{.Model = "Bender DLM Master"});
      EXPECT_THAT(server_.requests(), IsEmpty()) << c.type;
    }
    server_.clearLog();
    ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18})), "") << c.type;
    EXPECT_EQ(server_.writes().size(), c.writes ? 3u : 0u) << c.type;
  }
}

// The parameters name unit 9, RTU and reversed byte and word orders, while the registers are
// filled at unit 1 and served over TCP. A driver that kept the byte order would read the tag's
// first pair "04" as "40".
TEST_F(BenderTest, TalksToUnitOneOverTcpWhateverTheParametersSay) {
  controller();
  DriverPtr d = mustInit("BENDER", "{\"Modbus\":" + unforcedModbus(9) + "}");
  EXPECT_EQ(mustRead(d).Additional, (AdditionalValues{{"IdTag", "04A1B2C3"}}));
  ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18})), "");
  EXPECT_EQ(server_.writes().front(), (ModbusWrite{1, 6, 613, {6}}));
}

// Some faults sit inside a longer read, such as 210 in the meter block from 200 to 221 or 121 in
// the second register of the protocol version. One bad register fails the whole block and so the
// step.
TEST_F(BenderTest, EachFailingStepNamesItself) {
  controller();
  DriverPtr d = bender();
  const std::string failure = "modbus exception 4 (server device failure)";
  auto state = [&] { return errorOf(d->GetDeviceState(ctx_)); };
  auto metadata = [&] { return errorOf(d->GetDeviceMetadata(ctx_)); };
  auto apply = [&] { return errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18})); };
  struct Case {
    uint16_t address;
    std::function<std::string()> call;
    std::string error;
  };
  const Case cases[] = {
      {210, state, "reading meter values: " + failure},
      {104, state, "reading ocpp status: " + failure},
      {715, state, "reading max current ev: " + failure},
      {134, state, "reading operator current limit status: " + failure},
      {100, metadata, "reading firmware version: " + failure},
      {142, metadata, "reading chargepoint model: " + failure},
      {121, metadata, "reading protocol version: " + failure},
      {611, apply, "reading current limit: " + failure},
      {613, apply, "applying target state for phase A: " + failure},
      {614, apply, "applying target state for phase B: " + failure},
      {615, apply, "applying target state for phase C: " + failure},
  };
  for (const auto& c : cases) {
    // A fault left from the previous case could fail an earlier step and hide the one under test.
    // Clearing the log leaves only the last case in it, so the check after the loop relies on the
    // row for 615 staying last.
    server_.clearFaults();
    server_.clearLog();
    server_.addFault(ModbusFault::exception(4).at(c.address));
    EXPECT_EQ(c.call(), c.error);
  }
  // A failed write leaves the phases before it written.
  EXPECT_THAT(server_.writes(), ElementsAre(ModbusWrite{1, 6, 613, {6}}, ModbusWrite{1, 6, 614, {6}}));

  server_.clearFaults();
  server_.refuseConnections(true);
  EXPECT_THAT(state(), StartsWith("open client: connect tcp://127.0.0.1:"));
}

// There are two stages of refusal. Empty text or a member of the wrong type fails in parsing; -2
// is a proper number, so it passes that stage and fails only when the client is made, under
// another prefix.
TEST_F(BenderTest, InitRefusesParametersItCannotUse) {
  for (const char* params : {"", "{\"Modbus\":[]}", R"({"Modbus":{"Tcp":{"Port":"502"}}})"}) {
    auto d = init("BENDER_SLAVE", params);
    ASSERT_FALSE(d.has_value()) << params;
    EXPECT_THAT(d.error().message(), StartsWith("JSON unmarshal params: ")) << params;
  }
  auto d = init("BENDER_MASTER", R"({"Modbus":{"Tcp":{"Port":-2}}})");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "new modbus client: new client: invalid port -2");
}

}  // namespace
}  // namespace loadwarden::driver
