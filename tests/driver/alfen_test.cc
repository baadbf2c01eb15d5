#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "driver/drivertest.h"

namespace loadwarden::driver {
namespace {

using testing::ModbusFault;
using testing::ModbusRequest;
using testing::ModbusWrite;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The writes a socket received, in order: "limit 6" at 1210, "phases 3" at 1215.
std::vector<std::string> socketWrites(const std::vector<ModbusWrite>& writes) {
  std::vector<std::string> seen;
  for (const ModbusWrite& w : writes) {
    if (w.address == 1210 && w.function == 16) {
      seen.push_back(fmt::format("limit {}", float32Values(w.values).at(0)));
    } else if (w.address == 1215 && w.function == 6) {
      seen.push_back(fmt::format("phases {}", w.values.at(0)));
    } else {
      seen.push_back(fmt::format("function {} at {}", w.function, w.address));
    }
  }
  return seen;
}

TargetDeviceState wiredOn(TargetDeviceState target, std::array<bool, 3> wired) {
  target.DrawsOn = wired;
  return target;
}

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
    server_.setHolding(unit, 1417, std::vector<uint16_t>(6, 0));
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

// One phase may carry L1's target; three phases each the smallest target of
// the wired phases. The socket is told whichever lets a car draw more.
TEST_F(AlfenTest, ASocketChargesOnOnePhaseOrThreeWhicheverTheTargetsAllowMoreOn) {
  charger(1);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    TargetDeviceState target;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {{6, 6, 6, 17.99}, {"limit 6", "phases 3"}},
      {{10, 12, 14, 36}, {"limit 10", "phases 3"}},
      {{32, 32, 32, 96}, {"limit 32", "phases 3"}},
      // One phase: the limit goes down first to what three phases allow each.
      {{20, 6, 6, 32}, {"limit 6", "phases 1", "limit 20"}},
      {{16.5, 0, 0, 16.5}, {"limit 0", "phases 1", "limit 16.5"}},
      {{16, nan, 16, 32}, {"limit 0", "phases 1", "limit 16"}},
      // Less than a car charges with is nothing.
      {{5, 5, 5, 15}, {"limit 0", "phases 3"}},
      {{5.9, 16, 16, 37.9}, {"limit 0", "phases 3"}},
      // An unwired phase draws nothing and limits nothing.
      {wiredOn({16, 16, 0, 32}, {true, true, false}), {"limit 16", "phases 3"}},
      {wiredOn({3, 16, 16, 35}, {false, true, true}), {"limit 16", "phases 3"}},
      {wiredOn({16, 16, 16, 48}, {false, false, false}), {"limit 0", "phases 3"}},
  };
  for (const auto& c : cases) {
    DriverPtr d = mustInit("ALFEN", alfen("SOCKET"));
    server_.clearLog();
    ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, c.target)), "") << c.target.ToString();
    EXPECT_EQ(socketWrites(server_.writes()), c.writes) << c.target.ToString();
  }
}

// A socket keeps the phase count it has unless the other one gives at least
// 10 % and 1 A more in total; a change goes through a limit both counts allow.
TEST_F(AlfenTest, ASocketSwitchesItsPhasesOnlyForClearlyMoreCurrent) {
  charger(1);
  DriverPtr d = mustInit("ALFEN", alfen("SOCKET"));
  struct Step {
    TargetDeviceState target;
    std::vector<std::string> writes;
  };
  const Step steps[] = {
      {{10, 10, 10, 30}, {"limit 10", "phases 3"}},
      // 19 A on one phase is not clearly more than 3 × 6 A.
      {{19, 6, 6, 31}, {"limit 6", "phases 3"}},
      {{20, 6, 6, 32}, {"limit 6", "phases 1", "limit 20"}},
      // Nor is 3 × 6 A clearly more than 16.5 A on one.
      {{16.5, 6, 6, 28.5}, {"limit 16.5", "phases 1"}},
      {{16, 6, 6, 28}, {"limit 6", "phases 3", "limit 6"}},
      {{5, 5, 5, 15}, {"limit 0", "phases 3"}},
      {{10, 5, 5, 20}, {"limit 0", "phases 1", "limit 10"}},
      {{12, 12, 12, 36}, {"limit 12", "phases 3", "limit 12"}},
  };
  for (const auto& s : steps) {
    server_.clearLog();
    ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, s.target)), "") << s.target.ToString();
    EXPECT_EQ(socketWrites(server_.writes()), s.writes) << s.target.ToString();
  }
  // A socket that has no count yet takes the better one at once.
  DriverPtr fresh = mustInit("ALFEN", alfen("SOCKET"));
  server_.clearLog();
  ASSERT_EQ(errorOf(fresh->ApplyTargetState(ctx_, TargetDeviceState{19, 6, 6, 31})), "");
  EXPECT_EQ(socketWrites(server_.writes()), (std::vector<std::string>{"limit 6", "phases 1", "limit 19"}));
}

// A failed write of the phase count leaves the limit that both counts allow,
// and the count unknown: the next write goes the careful way again.
TEST_F(AlfenTest, AFailedPhaseWriteLeavesOnlyTheLimitBothCountsAllow) {
  charger(1);
  DriverPtr d = mustInit("ALFEN", alfen("SOCKET"));
  ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{10, 10, 10, 30})), "");
  const TargetDeviceState onePhase{20, 6, 6, 32};
  struct Step {
    std::optional<uint16_t> failingAt;
    TargetDeviceState target;
    std::string error;
    std::vector<std::string> writes;
    std::optional<uint16_t> lastRequestAt;
  };
  const std::string failure = "modbus exception 4 (server device failure)";
  const Step steps[] = {
      {1215, onePhase, "writing phases: " + failure, {"limit 6"}, 1215},
      {std::nullopt, onePhase, "", {"limit 6", "phases 1", "limit 20"}, std::nullopt},
      {std::nullopt, onePhase, "", {"limit 20", "phases 1"}, std::nullopt},
      // The first limit of a change refused: nothing else is written, and
      // the count the socket has is still known.
      {1210, TargetDeviceState{12, 12, 12, 36}, "writing current limit: " + failure, {}, 1210},
      {std::nullopt, TargetDeviceState{12, 12, 12, 36}, "", {"limit 12", "phases 3", "limit 12"}, std::nullopt},
      {std::nullopt, onePhase, "", {"limit 6", "phases 1", "limit 20"}, std::nullopt},
  };
  for (const auto& s : steps) {
    server_.clearLog();
    server_.clearFaults();
    if (s.failingAt) server_.addFault(ModbusFault::exception(4).at(*s.failingAt).once());
    EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, s.target)), s.error) << s.target.ToString();
    EXPECT_EQ(socketWrites(server_.writes()), s.writes) << s.target.ToString();
    if (s.lastRequestAt) {
      EXPECT_EQ(server_.requests().back().address, *s.lastRequestAt);
    }
  }
  // The final limit of a change refused: the count was taken and is kept.
  server_.clearFaults();
  server_.addFault(ModbusFault::exception(4).at(1210).after(1).once());
  server_.clearLog();
  EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{12, 12, 12, 36})), "writing current limit: " + failure);
  EXPECT_EQ(socketWrites(server_.writes()), (std::vector<std::string>{"limit 12", "phases 3"}));
  server_.clearLog();
  ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{12, 12, 12, 36})), "");
  EXPECT_EQ(socketWrites(server_.writes()), (std::vector<std::string>{"limit 12", "phases 3"}));
}

// The demand scaler judges what the car draws against what the socket let it
// draw, not against the strategy's total: a car that takes all it may is not
// one that wants less.
TEST_F(AlfenTest, TheDemandFollowsWhatTheSocketAllowed) {
  charger(1);
  server_.setHolding(1, 306, float32Registers({230, 230, 230, 400, 400, 400, 0, 10, 10, 10}));
  DriverPtr d = mustInit("ALFEN", alfen("SOCKET"));
  EXPECT_EQ(mustRead(d).RequestedCurrent, 48);
  ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{10, 12, 14, 36})), "");
  EXPECT_EQ(mustRead(d).RequestedCurrent, 48);  // the demand begins
  clock_.advance(std::chrono::seconds(31));
  // 30 A drawn of 30 A allowed: no reason to lower the demand (against the
  // strategy's 36 A it would have been 46).
  EXPECT_EQ(mustRead(d).RequestedCurrent, 48);
}

TEST_F(AlfenTest, AnScnMasterIsWrittenPerPhaseAndNeverRead) {
  DriverPtr d = mustInit("ALFEN", alfen("SCN_MASTER"));
  EXPECT_EQ(*d->GetDeviceState(ctx_), DeviceState{});
  EXPECT_EQ(*d->GetDeviceMetadata(ctx_), DeviceMetadata{.Model = "Alfen SCN Master"});
  EXPECT_EQ(server_.accepted(), 0);
  EXPECT_TRUE(d->DistributeCurrent());

  // Each limit is a float32 of two registers: at 1417, 1419 and 1421.
  server_.setHolding(1, 1417, std::vector<uint16_t>(6, 0));
  struct Case {
    TargetDeviceState target;
    std::vector<float> limits;
  };
  const Case cases[] = {
      {{10, 12, 14, 36}, {10, 12, 14}},
      {{5.9, 6, 32, 43.9}, {0, 6, 32}},
      {wiredOn({16, 16, 16, 48}, {true, false, true}), {16, 0, 16}},
  };
  for (const auto& c : cases) {
    server_.clearLog();
    ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, c.target)), "") << c.target.ToString();
    const auto writes = server_.writes();
    ASSERT_EQ(writes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(writes[i].function, 16);
      EXPECT_EQ(writes[i].address, 1417 + 2 * i);
      EXPECT_EQ(float32Values(writes[i].values), std::vector<float>{c.limits[i]}) << c.target.ToString() << " L" << i + 1;
    }
  }
  // A target a float cannot hold exactly is written as the float below it.
  server_.clearLog();
  ASSERT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{16.1, 16.1, 16.1, 48.3})), "");
  for (const auto& w : server_.writes()) EXPECT_LE(float32Values(w.values).at(0), 16.1);

  const std::string failure = "modbus exception 4 (server device failure)";
  for (const auto& [at, error] : {std::pair{1419, "writing current limit L2: "}, std::pair{1421, "writing current limit L3: "}}) {
    server_.clearFaults();
    server_.addFault(ModbusFault::exception(4).at(static_cast<uint16_t>(at)).forFunction(16));
    EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{10, 12, 14, 36})), error + failure);
  }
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

// A mode the driver does not know would take targets and write nothing.
TEST_F(AlfenTest, InitRefusesAModeItDoesNotKnow) {
  for (const std::string mode : {"socket", "", "SCN-MASTER", "FOO"}) {
    auto d = init("ALFEN", alfen(mode));
    ASSERT_FALSE(d.has_value()) << mode;
    EXPECT_EQ(d.error().message(), "mode \"" + mode + "\" is none of SOCKET, SCN_MASTER and SCN_SLAVE");
  }
  EXPECT_TRUE(init("ALFEN", alfen("SCN_SLAVE")).has_value());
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
      {R"({"Mode":"SOCKET","Modbus":{"Tcp":{"Port":70000}}})", "new modbus client: new client: invalid port 70000"},
  };
  for (const auto& c : cases) {
    auto d = init("ALFEN", c.params);
    ASSERT_FALSE(d.has_value()) << c.params;
    EXPECT_THAT(d.error().message(), StartsWith(c.error)) << c.params;
  }
}

}  // namespace
}  // namespace loadwarden::driver
