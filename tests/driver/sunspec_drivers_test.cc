#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "driver/factory.h"
#include "log/memorysink.h"
#include "support/modbusserver.h"
#include "support/modbussunspec.h"
#include "support/print.h"

namespace loadwarden::driver {
namespace {

using testing::CommonBlock;
using testing::InverterBlock;
using testing::MeterBlock;
using testing::ModbusFault;
using testing::ModbusServer;
using testing::StorageBlock;
using testing::SunSpecMap;
using ::testing::StartsWith;

constexpr uint16_t kStart = 40000;

// A register value with scale factor -1, computed as the decoders do.
double tenths(uint16_t value) { return value * 0.1; }

const CommonBlock kIdentity{.manufacturer = "SMA", .model = "Sunny Tripower", .options = "A",
                            .version = "3.10.2", .serialNumber = "1901234567"};

// Drives one driver against a simulated device on a test server.
class SunSpecDriver : public ::testing::Test {
 protected:
  SunSpecDriver() : scoped_(clock_) {}

  // {"RegisterOffset":…,"Modbus":{…this server…}} plus any extra members.
  std::string params(std::optional<uint16_t> offset = kStart, const std::string& extra = "") const {
    std::string text = "{";
    if (offset) text += "\"RegisterOffset\":" + std::to_string(*offset) + ",";
    text += extra + "\"Modbus\":" + server_.paramsJson(1) + "}";
    return text;
  }

  DriverPtr make(const std::string& type) {
    auto d = MakeDriver("dev1", type, std::make_shared<log::Logger>(std::make_shared<log::MemorySink>()));
    EXPECT_TRUE(d.has_value()) << type;
    return d.value_or(nullptr);
  }

  Result<DriverPtr> init(const std::string& type, const std::string& json) {
    DriverPtr d = make(type);
    if (auto r = d->Init(ctx_, RawJson{json}); !r) return fail(r.error());
    return d;
  }

  DriverPtr mustInit(const std::string& type, const std::string& json) {
    auto d = init(type, json);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return d.value_or(nullptr);
  }

  ThreePhasePowerReading acOf(const DeviceState& state) {
    EXPECT_TRUE(state.PowerReading && state.PowerReading->AC && !state.PowerReading->DC);
    EXPECT_EQ(state.PowerReading->Timestamp, clock_.now());
    return state.PowerReading && state.PowerReading->AC ? *state.PowerReading->AC : ThreePhasePowerReading{};
  }

  ManualClock clock_;
  ScopedClock scoped_;
  ModbusServer server_;
  Context ctx_;
};

// ---- the three drivers alike -------------------------------------------------------

TEST_F(SunSpecDriver, AllRefuseTargetStatesAndKeepTheirDistributionRoles) {
  SunSpecMap(kStart)
      .model(1, kIdentity.registers())
      .model(101, InverterBlock{}.registers())
      .model(124, StorageBlock{}.registers())
      .model(201, MeterBlock{}.registers())
      .end()
      .install(server_, 1);
  struct Case {
    const char* type;
    bool controllable;
  };
  for (const auto& c : {Case{"INVERTER", false}, Case{"METER", false}, Case{"SMA_SUNNY_STORAGE", true}}) {
    DriverPtr d = mustInit(c.type, params());
    ASSERT_TRUE(d) << c.type;
    auto applied = d->ApplyTargetState(ctx_, TargetDeviceState{.CurrentPhase1 = 16});
    ASSERT_FALSE(applied.has_value()) << c.type;
    EXPECT_EQ(applied.error().message(), "apply target state: not implemented");
    EXPECT_EQ(d->IsControllable(), c.controllable) << c.type;
    EXPECT_EQ(d->DistributeCurrent(), c.controllable) << c.type;
    auto metadata = d->GetDeviceMetadata(ctx_);
    ASSERT_TRUE(metadata.has_value()) << c.type << ": " << metadata.error().message();
    EXPECT_EQ(*metadata, (DeviceMetadata{"Sunny Tripower", "1901234567", "3.10.2",
                                         AdditionalValues{{"Manufacturer", "SMA"}, {"Options", "A"}}}))
        << c.type;
  }
}

TEST_F(SunSpecDriver, MetadataTextsCarryNoPadding) {
  auto identity = kIdentity.registers();
  // The manufacturer led by a NUL byte; every text ends in NUL padding.
  identity[0] = 0x0046;
  SunSpecMap(kStart)
      .model(1, identity)
      .model(103, InverterBlock{}.registers())
      .end()
      .install(server_, 1);
  DriverPtr d = mustInit("INVERTER", params());
  auto metadata = d->GetDeviceMetadata(ctx_);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  EXPECT_EQ(metadata->Model, "Sunny Tripower");
  EXPECT_EQ(metadata->SerialNumber, "1901234567");
  EXPECT_EQ((*metadata->Additional)["Manufacturer"], json::Any("FA"));
}

TEST_F(SunSpecDriver, InitFailuresNameTheirStep) {
  SunSpecMap(kStart).model(1, kIdentity.registers()).model(113, std::vector<uint16_t>(60)).model(
      211, std::vector<uint16_t>(60)).end().install(server_, 1);
  const std::string modbus = server_.paramsJson(1);
  struct Case {
    const char* type;
    std::string params;
    std::string error;  // the whole text, or its start when it ends in "…"
  };
  const Case cases[] = {
      {"INVERTER", "{", "unmarshal JSON params: …"},
      {"METER", R"({"Modbus":{"DeviceId":300}})", "unmarshal JSON params: …"},
      {"INVERTER", R"({"RegisterOffset":-1})", "unmarshal JSON params: …"},
      {"SMA_SUNNY_STORAGE", "[]", "unmarshal JSON params: …"},
      {"INVERTER", R"({"Modbus":{"ConnectionType":"tcp"}})", "new modbus client: unknown connection type: tcp"},
      {"METER", R"({"Modbus":{}})", "new modbus client: unknown connection type: "},
      // No default offset of 40000: the marker is looked for at register 0.
      {"METER", params(std::nullopt),
       "browse SunSpec registers: reading start register: modbus exception 2 (illegal data address)"},
      {"INVERTER", params(kStart + 2), "browse SunSpec registers: not a SunSpec map at register 40002"},
      {"INVERTER", params(), "SunSpec inverter model not found"},
      {"METER", params(), "SunSpec meter model not found"},
      {"SMA_SUNNY_STORAGE", params(), "SunSpec model 101 (Single Phase Inverter (Integer+SF)) not found"},
  };
  for (const auto& c : cases) {
    auto d = init(c.type, c.params);
    ASSERT_FALSE(d.has_value()) << c.type << " " << c.params;
    if (c.error.ends_with("…")) {
      EXPECT_THAT(d.error().message(), StartsWith(c.error.substr(0, c.error.size() - 3))) << c.params;
    } else {
      EXPECT_EQ(d.error().message(), c.error) << c.params;
    }
  }

  server_.clearRegisters();
  SunSpecMap(kStart).model(101, InverterBlock{}.registers()).model(201, MeterBlock{}.registers()).end().install(
      server_, 1);
  for (const char* type : {"INVERTER", "METER", "SMA_SUNNY_STORAGE"}) {
    auto d = init(type, params());
    ASSERT_FALSE(d.has_value()) << type;
    EXPECT_EQ(d.error().message(), "SunSpec common model not found") << type;
  }
}

TEST_F(SunSpecDriver, ReadFailuresNameTheirModel) {
  auto map = SunSpecMap(kStart);
  map.model(1, kIdentity.registers())
      .model(101, InverterBlock{}.registers())
      .model(124, StorageBlock{}.registers())
      .model(201, MeterBlock{}.registers())
      .end()
      .install(server_, 1);
  DriverPtr inverter = mustInit("INVERTER", params());
  DriverPtr meter = mustInit("METER", params());
  DriverPtr storage = mustInit("SMA_SUNNY_STORAGE", params());
  const std::string failure = "modbus exception 4 (server device failure)";
  struct Case {
    uint16_t block;
    std::function<std::optional<Error>()> read;
    std::string error;
  };
  auto errorOf = [](const auto& r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const Case cases[] = {
      {0, [&] { return errorOf(inverter->GetDeviceMetadata(ctx_)); }, "common model read: " + failure},
      {1, [&] { return errorOf(inverter->GetDeviceState(ctx_)); }, "inverter read: " + failure},
      {3, [&] { return errorOf(meter->GetDeviceState(ctx_)); }, "meter read: " + failure},
      {1, [&] { return errorOf(storage->GetDeviceState(ctx_)); }, "read inverter: " + failure},
      {2, [&] { return errorOf(storage->GetDeviceState(ctx_)); }, "read storage: " + failure},
      {0, [&] { return errorOf(storage->GetDeviceMetadata(ctx_)); }, "common model read: " + failure},
  };
  for (const auto& c : cases) {
    server_.clearFaults();
    server_.addFault(ModbusFault::exception(4).at(map.offsetOf(c.block)));
    auto err = c.read();
    ASSERT_TRUE(err.has_value()) << c.error;
    EXPECT_EQ(err->message(), c.error);
  }
  // Every read opened its own connection and closed it again.
  EXPECT_TRUE(server_.waitUntilNoConnections());
}

TEST_F(SunSpecDriver, EveryReadOpensAndClosesItsConnection) {
  SunSpecMap(kStart).model(1, kIdentity.registers()).model(203, MeterBlock{}.registers()).end().install(server_, 1);
  DriverPtr d = mustInit("METER", params());
  const int afterInit = server_.accepted();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(d->GetDeviceState(ctx_).has_value());
    ASSERT_TRUE(d->GetDeviceMetadata(ctx_).has_value());
  }
  EXPECT_EQ(server_.accepted(), afterInit + 6);
  EXPECT_TRUE(server_.waitUntilNoConnections());
}

// ---- inverter -------------------------------------------------------------------------

const InverterBlock kThreePhase{.amps = 300, .ampsA = 101, .ampsB = 99, .ampsC = 100, .ampsSf = -1,
                                .voltageAB = 4001, .voltageBC = 4002, .voltageCA = 4003, .voltageAN = 2301,
                                .voltageBN = 2302, .voltageCN = 2303, .voltageSf = -1, .watts = 1500};

TEST_F(SunSpecDriver, InverterMapsTheThreePhaseModel) {
  SunSpecMap(kStart).model(1, kIdentity.registers()).model(103, kThreePhase.registers()).end().install(server_, 1);
  for (bool invert : {false, true}) {
    DriverPtr d = mustInit("INVERTER", params(kStart, invert ? R"("InvertPower":true,)" : ""));
    auto state = d->GetDeviceState(ctx_);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_EQ(state->StateOfCharge, std::nullopt);
    const auto ac = acOf(*state);
    EXPECT_EQ(ac.Voltage, (ThreePhaseVoltage{.L1N = tenths(2301), .L2N = tenths(2302), .L3N = tenths(2303),
                                             .L1L2 = tenths(4001), .L1L3 = tenths(4003), .L2L3 = tenths(4002)}));
    EXPECT_EQ(ac.Current, (ThreePhaseCurrent{tenths(101), tenths(99), tenths(100)}));
    EXPECT_EQ(ac.Power, (ThreePhasePower{.Total = invert ? -1500.0 : 1500.0}));
  }
}

TEST_F(SunSpecDriver, InvertedPowerStaysAbsentWhenNotReported) {
  InverterBlock block = kThreePhase;
  block.watts.reset();
  SunSpecMap(kStart).model(1, kIdentity.registers()).model(103, block.registers()).end().install(server_, 1);
  DriverPtr d = mustInit("INVERTER", params(kStart, R"("InvertPower":true,)"));
  EXPECT_EQ(acOf(*d->GetDeviceState(ctx_)).Power, ThreePhasePower{});
}

TEST_F(SunSpecDriver, InverterReadsSingleAndSplitPhaseModelsOnL1) {
  // With 101 and 103 both present, 101 is read.
  for (auto models : {std::vector<uint16_t>{101, 103}, std::vector<uint16_t>{102}}) {
    server_.clearRegisters();
    SunSpecMap map(kStart);
    map.model(1, kIdentity.registers());
    for (uint16_t id : models) map.model(id, kThreePhase.registers());
    map.end().install(server_, 1);
    // InvertPower does not act on single and split phase models.
    DriverPtr d = mustInit("INVERTER", params(kStart, R"("InvertPower":true,)"));
    const auto ac = acOf(*d->GetDeviceState(ctx_));
    EXPECT_EQ(ac.Voltage, ThreePhaseVoltage{.L1N = tenths(2301)}) << models[0];
    EXPECT_EQ(ac.Current, ThreePhaseCurrent{.L1 = 30.0}) << models[0];
    EXPECT_EQ(ac.Power, (ThreePhasePower{.L1 = 1500.0, .Total = 1500.0})) << models[0];
  }
}

// ---- meter -------------------------------------------------------------------------------

const MeterBlock kMeter{.amps = 300, .ampsA = 100, .ampsB = 110, .ampsC = 90, .ampsSf = -1, .voltageLN = 231,
                        .voltageAN = 230, .voltageBN = 231, .voltageCN = 232, .voltageLL = 400, .voltageAB = 399,
                        .voltageBC = 400, .voltageCA = 401, .watts = 460, .wattsA = -200, .wattsB = 330,
                        .wattsC = 330};

TEST_F(SunSpecDriver, MeterMapsThreePhaseModelsWithSignedPowers) {
  for (uint16_t id : {203, 204}) {
    server_.clearRegisters();
    SunSpecMap(kStart).model(1, kIdentity.registers()).model(id, kMeter.registers()).end().install(server_, 1);
    DriverPtr d = mustInit("METER", params());
    const auto ac = acOf(*d->GetDeviceState(ctx_));
    EXPECT_EQ(ac.Voltage, (ThreePhaseVoltage{230, 231, 232, 399, 401, 400})) << id;
    EXPECT_EQ(ac.Current, (ThreePhaseCurrent{10, 11, 9})) << id;
    EXPECT_EQ(ac.Power, (ThreePhasePower{-200, 330, 330, 460})) << id;
  }
}

TEST_F(SunSpecDriver, MeterReadsSingleAndSplitPhaseModelsOnL1) {
  for (uint16_t id : {201, 202}) {
    server_.clearRegisters();
    // 201 and 202 are preferred over the three-phase models.
    SunSpecMap(kStart)
        .model(1, kIdentity.registers())
        .model(id, kMeter.registers())
        .model(203, MeterBlock{}.registers())
        .end()
        .install(server_, 1);
    DriverPtr d = mustInit("METER", params());
    const auto ac = acOf(*d->GetDeviceState(ctx_));
    EXPECT_EQ(ac.Voltage, ThreePhaseVoltage{.L1N = 231}) << id;
    EXPECT_EQ(ac.Current, ThreePhaseCurrent{.L1 = 30}) << id;
    EXPECT_EQ(ac.Power, (ThreePhasePower{.L1 = 460, .Total = 460})) << id;
  }
}

TEST_F(SunSpecDriver, MeterFindsItsMapAtTheConfiguredOffset) {
  SunSpecMap(0).model(1, kIdentity.registers()).model(203, kMeter.registers()).end().install(server_, 1);
  DriverPtr d = mustInit("METER", params(std::nullopt));
  EXPECT_EQ(acOf(*d->GetDeviceState(ctx_)).Power.Total, 460);
}

// ---- storage --------------------------------------------------------------------------------

TEST_F(SunSpecDriver, StorageReportsPowerAndStateOfCharge) {
  struct Case {
    std::optional<int16_t> watts;
    std::optional<uint16_t> chargeState;
    std::optional<double> power;
    double stateOfCharge;
  };
  const Case cases[] = {
      {1200, 56, -1200.0, 0.56},
      {-800, 100, 800.0, 1.0},
      {0, 0, 0.0, 0.0},
      {std::nullopt, std::nullopt, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    server_.clearRegisters();
    SunSpecMap(kStart)
        .model(1, kIdentity.registers())
        .model(101, InverterBlock{.amps = 52, .ampsA = 51, .voltageAN = 2305, .voltageSf = -1, .watts = c.watts}
                        .registers())
        .model(124, StorageBlock{.chargeState = c.chargeState}.registers())
        .end()
        .install(server_, 1);
    DriverPtr d = mustInit("SMA_SUNNY_STORAGE", params());
    auto state = d->GetDeviceState(ctx_);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    const auto ac = acOf(*state);
    EXPECT_EQ(ac.Voltage, ThreePhaseVoltage{.L1N = 230.5});
    EXPECT_EQ(ac.Current, ThreePhaseCurrent{.L1 = 51});
    EXPECT_EQ(ac.Power, (ThreePhasePower{.L1 = c.power, .Total = c.power}));
    if (c.power == 0.0) {
      EXPECT_FALSE(std::signbit(*ac.Power.Total)) << "no negative zero";
    }
    ASSERT_TRUE(state->StateOfCharge.has_value());
    EXPECT_DOUBLE_EQ(state->StateOfCharge->Value, c.stateOfCharge);
    EXPECT_EQ(state->StateOfCharge->Timestamp, clock_.now());
  }
}

TEST_F(SunSpecDriver, StorageAlwaysUsesTcpWithTheSunSpecEncoding) {
  SunSpecMap(kStart)
      .model(1, kIdentity.registers())
      .model(101, InverterBlock{.watts = 100}.registers())
      .model(124, StorageBlock{.chargeState = 50}.registers())
      .end()
      .install(server_, 1);
  const std::string tcp = R"("Tcp":{"Host":"127.0.0.1","Port":)" + std::to_string(server_.port()) + "}";
  for (const std::string overrides :
       {R"("ConnectionType":"RTU","Rtu":{"SerialPort":"/dev/ttyUSB0"})", R"("WordOrder":"LOW_WORD_FIRST")",
        R"("ByteOrder":"LITTLE_ENDIAN","WordOrder":"LOW_WORD_FIRST")", R"("ConnectionType":"")"}) {
    const std::string json = R"({"RegisterOffset":7,"Modbus":{"DeviceId":1,)" + overrides + "," + tcp + "}}";
    auto d = init("SMA_SUNNY_STORAGE", json);
    ASSERT_TRUE(d.has_value()) << json << ": " << d.error().message();
    auto state = (*d)->GetDeviceState(ctx_);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_EQ(acOf(*state).Power.Total, -100);
  }
  EXPECT_EQ(server_.requests().front().address, kStart) << "browsed from 40000 whatever the parameters say";
}

TEST_F(SunSpecDriver, StorageNeedsBothItsModels) {
  SunSpecMap(kStart).model(1, kIdentity.registers()).model(101, InverterBlock{}.registers()).end().install(server_, 1);
  auto d = init("SMA_SUNNY_STORAGE", params());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "SunSpec model 124 (Inverter Controls Basic Storage Control) not found");
}

// Overlapping polls of one driver, as overlapping cycles make them.
TEST_F(SunSpecDriver, ConcurrentPollsOfOneDriverAllSucceed) {
  SunSpecMap(kStart).model(1, kIdentity.registers()).model(203, kMeter.registers()).end().install(server_, 1);
  DriverPtr d = mustInit("METER", params());
  std::atomic<int> failures{0};
  std::vector<std::thread> polls;
  for (int t = 0; t < 4; ++t) {
    polls.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!d->GetDeviceState(ctx_) || !d->GetDeviceMetadata(ctx_)) ++failures;
      }
    });
  }
  for (auto& t : polls) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace loadwarden::driver
