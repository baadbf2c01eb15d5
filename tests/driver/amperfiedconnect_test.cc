/*
 * Runs the AMPERFIED_CONNECT driver against a test Modbus server that holds the charger's
 * registers and logs what it is asked. A test fills the registers with charger() and then creates
 * the driver, because init already writes two registers and reads model and layout. Where the
 * traffic of one later call is checked, the log is cleared just before it. The cases follow
 * registers into a DeviceState, phase targets into a current or power register, and refused or
 * failing steps into their error text, where an empty string means success.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "driver/drivertest.h"

namespace loadwarden::driver {
namespace {

using testing::ModbusFault;
using testing::ModbusRequest;
using testing::ModbusWrite;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class AmperfiedTest : public DriverTest {
 protected:
  // A charger of this model and register layout with a vehicle charging on three phases.
  void charger(const std::string& model = "connect.business", uint16_t layout = 0x200) {
    // One block from address 4, so a value's place is its address: layout at 4, charging state at
    // 5, currents at 6 to 8, voltages at 10 to 12, total power at 14. Energy takes 17 and 18 with
    // the high word first, so 1 and 2 make 65538. Tests overwrite parts of it by address, so the
    // order must stay.
    server_.setInput(1, 4, {layout, 6, 160, 155, 158, 0, 230, 231, 229, 0, 11000, 0, 0, 1, 2});
    server_.setInput(1, 100, {16});
    server_.setInput(1, 102, textRegisters(model, 31));
    server_.setInput(1, 1000, textRegisters("2114520123", 17));
    server_.setInput(1, 1250, textRegisters("1.0.40", 40));
    server_.setInput(1, 1300, textRegisters("EU ", 40));
    server_.setInput(1, 2002, textRegisters("04A1B2C3", 6));
    // The registers the driver writes: watchdog timeout at 257, current limit at 261, fail safe
    // current at 262, and at 500 the power a connect.solar takes instead of a current.
    server_.setHolding(1, 257, {0});
    server_.setHolding(1, 261, {0, 0});
    server_.setHolding(1, 500, {0});
  }

  DriverPtr amperfied() { return mustInit("AMPERFIED_CONNECT", params()); }
};

TEST_F(AmperfiedTest, InitArmsTheFailSafeAndLearnsModelAndLayout) {
  charger();
  // The unit, transport and word order are the charger's, whatever the parameters say.
  DriverPtr d = mustInit("AMPERFIED_CONNECT", "{\"Modbus\":" + unforcedModbus(5) + "}");
  // The order counts here: the fail safe current is written before the watchdog timeout, and both
  // before the first read. Each request goes to unit 1 although the parameters name unit 5.
  EXPECT_THAT(server_.writes(), ElementsAre(ModbusWrite{1, 6, 262, {60}}, ModbusWrite{1, 6, 257, {60000}}));
  EXPECT_THAT(server_.requests(), ElementsAre(ModbusRequest{1, 6, 262, 1}, ModbusRequest{1, 6, 257, 1},
                                              ModbusRequest{1, 4, 102, 31}, ModbusRequest{1, 4, 4, 1}));
  EXPECT_TRUE(d->IsControllable());
  EXPECT_TRUE(d->DistributeCurrent());
}

TEST_F(AmperfiedTest, ReadsTheChargerAndAsksForWhatItsHardwareGivesOnThePhasesInUse) {
  charger();
  DriverPtr d = amperfied();
  const DeviceState state = mustRead(d);
  ThreePhasePowerReading ac;
  ac.Voltage = {.L1N = 230, .L2N = 231, .L3N = 229};
  ac.Current = {160, 155, 158};
  ac.Power.Total = 11000;
  DeviceState expected;
  expected.PowerReading = PowerReading{.AC = ac, .Timestamp = clock_.now()};
  // (65536 + 2) / 230 = 284.95…
  expected.EnergyReading = EnergyReading{.ImportTotal = 284, .Timestamp = clock_.now()};
  expected.IdTag = "04A1B2C3";
  // The hardware maximum at register 100 times the phases with voltage: 16 × 3.
  expected.RequestedCurrent = 48;
  EXPECT_EQ(state, expected);

  struct Case {
    uint16_t charging;
    std::vector<uint16_t> voltages;
    double requested;
  };
  // States 4 to 7 ask for current; 2, 3 and 8 ask for none. Voltage on either L2 or L3 is enough
  // to count three phases, so {230, 0, 5} gives 16 × 3 = 48. With none on both it is one phase and
  // 16, even when L1 reads 0 too.
  const Case cases[] = {{6, {230, 231, 229}, 48}, {6, {230, 0, 0}, 16}, {4, {230, 0, 5}, 48},
                        {7, {0, 0, 0}, 16},       {2, {230, 231, 229}, 0}, {3, {230, 231, 229}, 0},
                        {8, {230, 231, 229}, 0},  {5, {230, 231, 0}, 48}};
  for (const auto& c : cases) {
    server_.setInput(1, 5, {c.charging});
    server_.setInput(1, 10, c.voltages);
    server_.clearLog();
    EXPECT_EQ(mustRead(d).RequestedCurrent, c.requested) << c.charging;
    const auto requests = server_.requests();
    // The hardware maximum is read only when the charging state asks for current, so a poll of an
    // idle charger saves that request.
    const bool readHardware = std::find(requests.begin(), requests.end(), ModbusRequest{1, 4, 100, 1}) != requests.end();
    EXPECT_EQ(readHardware, c.requested > 0) << c.charging;
  }
}

TEST_F(AmperfiedTest, ReadsAndWritesOnlyALayoutItKnowsForTheModel) {
  struct Case {
    std::string model;
    uint16_t layout;
    bool supported;
  };
  // The pairs sit on both sides of each model's lowest layout: 0x108 for connect.home, 0x202 for
  // connect.solar, 0x200 for connect.business. A higher layout such as 0x300 is accepted for a
  // known model, but an unknown model is refused whatever its layout.
  const Case cases[] = {{"connect.home", 0x108, true},      {"connect.home", 0x107, false},
                        {"connect.solar", 0x202, true},     {"connect.solar", 0x201, false},
                        {"connect.business", 0x200, true},  {"connect.business", 0x1ff, false},
                        {"connect.business", 0x300, true},  {"connect.other", 0x300, false}};
  for (const auto& c : cases) {
    server_.clearRegisters();
    charger(c.model, c.layout);
    DriverPtr d = amperfied();
    // Init succeeds even for an unsupported charger; the refusal comes from each later call. The
    // layout is printed in hex without a prefix, so 0x107 reads "107".
    const std::string refusal =
        c.supported ? "" : fmt::format("unsupported register layout version {:x} for model {}", c.layout, c.model);
    EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), refusal) << c.model << " " << c.layout;
    EXPECT_EQ(errorOf(d->GetDeviceMetadata(ctx_)), refusal) << c.model << " " << c.layout;
    server_.clearLog();
    EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18})), refusal);
    // An unsupported charger is not even connected to for a write.
    EXPECT_EQ(server_.requests().empty(), !c.supported) << c.model << " " << c.layout;
  }
}

TEST_F(AmperfiedTest, MetadataTellsModelSerialFirmwareAndLayout) {
  charger("connect.home", 0x108);
  DriverPtr d = amperfied();
  auto metadata = d->GetDeviceMetadata(ctx_);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  // Firmware version and variant are joined with " - ", and the trailing blank of "EU " is
  // dropped. The layout 0x108 is reported as hex text.
  EXPECT_EQ(*metadata, (DeviceMetadata{"connect.home", "2114520123", "1.0.40 - EU",
                                       AdditionalValues{{"registerLayoutVersion", "108"}}}));
}

// The register is one current for all phases: the smallest of the phase
// targets, in tenths rounded down. It refuses 0.1 to 5.9 A (and would keep
// its old limit), so less than a car charges with is written as 0.
TEST_F(AmperfiedTest, WritesTheSmallestPhaseTargetInTenthsAndNothingACarCannotUse) {
  charger();
  DriverPtr d = amperfied();
  struct Case {
    TargetDeviceState target;
    std::vector<uint16_t> voltages;
    uint16_t tenths;
  };
  // 16.09 A is the smallest of its targets and gives 160.9 tenths, written as 160. 5.99 A is below
  // 6 A and becomes 0 instead of 59. A phase without a target also makes the limit 0. 10000 A
  // would be 100000 tenths and is held at 65535, the most a register can carry, instead of
  // wrapping round.
  const Case cases[] = {
      {{16, 10, 16, 42}, {230, 231, 229}, 100},
      {{16, 16, 16, 48}, {230, 231, 229}, 160},
      // A charger that sees no voltage on L2 and L3 still limits each phase.
      {{16, 16, 16, 48}, {230, 0, 0}, 160},
      {{16.04, 16.04, 16.04, 48.12}, {230, 231, 229}, 160},
      {{16.09, 16.5, 17, 49.59}, {230, 231, 229}, 160},
      {{16.1, 16.1, 16.1, 48.3}, {230, 231, 229}, 161},
      {{6, 6, 6, 18}, {230, 231, 229}, 60},
      {{5.5, 16, 16, 37.5}, {230, 231, 229}, 0},
      {{5.99, 5.99, 5.99, 17.97}, {230, 231, 229}, 0},
      {{0, 0, 0, 0}, {230, 231, 229}, 0},
      {{16, std::nullopt, 16, 32}, {230, 231, 229}, 0},
      {{10000, 10000, 10000, 30000}, {230, 231, 229}, 65535},
      // A phase the charger is not wired to limits nothing.
      {[] {
         // If L2 counted, its 3 A would be the smallest target and the limit would be 0. DrawsOn
         // leaves it out, so 16 A remains.
         TargetDeviceState t{16, 3, 16, 35};
         t.DrawsOn = {true, false, true};
         return t;
       }(),
       {230, 231, 229}, 160},
  };
  for (const auto& c : cases) {
    server_.setInput(1, 10, c.voltages);
    server_.clearLog();
    ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, c.target)), "") << c.target.ToString();
    // Nothing is read for it: the write is all.
    EXPECT_THAT(server_.requests(), ElementsAre(ModbusRequest{1, 6, 261, 1})) << c.target.ToString();
    EXPECT_THAT(server_.writes(), ElementsAre(ModbusWrite{1, 6, 261, {c.tenths}})) << c.target.ToString();
  }
  // Without a total nothing is written, and nothing connected to.
  const int accepted = server_.accepted();
  ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{16, 16, 16, std::nullopt})), "");
  EXPECT_EQ(server_.accepted(), accepted);
}

// A connect.solar takes a power. A car charging on one phase would take all
// of it there, so the power is for the phases the car drew on at the last
// poll (one until it was seen on more), converted with the site's lowest
// voltage (207 V when it measured none).
TEST_F(AmperfiedTest, ASolarChargerGetsThePowerForThePhasesItsCarChargesOn) {
  charger("connect.solar", 0x202);
  struct Case {
    std::optional<std::vector<uint16_t>> drawing;  // none: not polled yet
    TargetDeviceState target;
    std::optional<double> voltage;
    uint16_t watts;
  };
  const TargetDeviceState ten{10, 10, 10, 30};
  const TargetDeviceState sixteen{16, 16, 16, 48};
  // The car in this case drew on three phases, but only L1 is wired, so the power is for one: 16 ×
  // 230 = 3680.
  TargetDeviceState onlyL1 = sixteen;
  onlyL1.DrawsOn = {true, false, false};
  // Watts are the smallest phase target times voltage times phases. Two phases at 10 A and 200 V
  // give 4000. With no voltage, 10 A on three phases give 10 × 207 × 3 = 6210. A supply of 260 V
  // counts as 253 V, so 30 A in total give 7590. Targets of 5 A give 0, and 100 × 230 × 3 = 69000
  // is held at 65535.
  const Case cases[] = {
      {std::nullopt, ten, 200, 2000},
      {std::vector<uint16_t>{10, 0, 0}, ten, 200, 2000},
      {std::vector<uint16_t>{10, 10, 0}, ten, 200, 4000},
      {std::vector<uint16_t>{10, 10, 10}, ten, 200, 6000},
      {std::vector<uint16_t>{10, 10, 10}, TargetDeviceState{16, 10, 12, 38}, std::nullopt, 6210},
      {std::vector<uint16_t>{10, 10, 10}, ten, 260, 7590},
      // A car that paused may come back on one phase.
      {std::vector<uint16_t>{0, 0, 0}, sixteen, 230, 3680},
      {std::vector<uint16_t>{16, 16, 16}, onlyL1, 230, 3680},
      {std::vector<uint16_t>{10, 10, 10}, TargetDeviceState{5, 5, 5, 15}, 230, 0},
      {std::vector<uint16_t>{100, 100, 100}, TargetDeviceState{100, 100, 100, 300}, 230, 65535},
  };
  for (const auto& c : cases) {
    // The driver remembers the phases of its last poll, so each case needs a new one; otherwise
    // "not polled yet" could not be tested and one case would leak into the next.
    DriverPtr d = amperfied();
    if (c.drawing) {
      server_.setInput(1, 6, *c.drawing);
      mustRead(d);
    }
    TargetDeviceState target = c.target;
    target.SupplyVoltage = c.voltage;
    server_.clearLog();
    ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, target)), "") << target.ToString();
    EXPECT_THAT(server_.writes(), ElementsAre(ModbusWrite{1, 6, 500, {c.watts}}))
        << target.ToString() << " after a car drew " << ::testing::PrintToString(c.drawing);
  }
}

TEST_F(AmperfiedTest, EachFailingStepNamesItself) {
  charger();
  DriverPtr d = amperfied();
  const std::string failure = "modbus exception 4 (server device failure)";
  auto state = [&] { return errorOf(d->GetDeviceState(ctx_)); };
  auto metadata = [&] { return errorOf(d->GetDeviceMetadata(ctx_)); };
  auto apply = [&] { return errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18})); };
  struct Case {
    uint16_t address;
    uint8_t function;
    std::function<std::string()> call;
    std::string error;
  };
  // The state cases need the charging state 6 that charger() sets, or the hardware maximum at 100
  // would not be read and its fault not met. Model and layout fail in metadata too, so that call
  // reads them again after init.
  const Case cases[] = {
      {10, 4, state, "read voltages: " + failure},
      {6, 4, state, "read currents: " + failure},
      {14, 4, state, "read total power: " + failure},
      {5, 4, state, "read charging state: " + failure},
      {100, 4, state, "read max hardware current: " + failure},
      {2002, 4, state, "read rfid: " + failure},
      {17, 4, state, "read energy: " + failure},
      {4, 4, metadata, "read layout version: " + failure},
      {102, 4, metadata, "read model: " + failure},
      {1000, 4, metadata, "read serial number: " + failure},
      {1250, 4, metadata, "read firmware version: " + failure},
      {1300, 4, metadata, "read firmware version variant: " + failure},
      {261, 6, apply, "write max current: " + failure},
  };
  for (const auto& c : cases) {
    // A fault stays until it is cleared, and an old one could fail an earlier step and hide the
    // one under test.
    server_.clearFaults();
    server_.addFault(ModbusFault::exception(4).at(c.address).forFunction(c.function));
    EXPECT_EQ(c.call(), c.error);
  }
}

TEST_F(AmperfiedTest, InitFailuresNameTheirStep) {
  charger();
  const std::string failure = "modbus exception 4 (server device failure)";
  struct Case {
    std::optional<ModbusFault> fault;
    std::string params;
    std::string error;
  };
  // The faults follow the order of init's four requests. Only the start of the message is
  // compared, as the JSON parser adds its own words.
  const Case cases[] = {
      {std::nullopt, "[]", "unmarshal JSON params: "},
      {ModbusFault::exception(4).at(262), params(), "write fail safe current: " + failure},
      {ModbusFault::exception(4).at(257), params(), "write watchdog timeout: " + failure},
      {ModbusFault::exception(4).at(102), params(), "read model: " + failure},
      {ModbusFault::exception(4).at(4), params(), "read layout version: " + failure},
  };
  for (const auto& c : cases) {
    server_.clearFaults();
    if (c.fault) server_.addFault(*c.fault);
    auto d = init("AMPERFIED_CONNECT", c.params);
    ASSERT_FALSE(d.has_value()) << c.error;
    EXPECT_THAT(d.error().message(), StartsWith(c.error));
  }
  // The last case's fault is still set, but the connection fails before any register is reached,
  // so its error is the one reported.
  server_.refuseConnections(true);
  auto d = init("AMPERFIED_CONNECT", params());
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().message(), StartsWith("open modbus connection: "));
}

// The charger needs a rest between connections; a lower bound only.
TEST_F(AmperfiedTest, RestsAfterEveryConnection) {
  charger();
  DriverPtr d = amperfied();
  // Real time is measured from after init, so only the two calls count. Together they must take
  // 100 ms, however it is split between them.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(errorOf(d->GetDeviceState(ctx_)), "");
  ASSERT_EQ(errorOf(d->GetDeviceMetadata(ctx_)), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace loadwarden::driver
