/*
 * Runs the inverter, meter and storage drivers that MakeDriver returns against a Modbus test
 * server, and checks the readings, metadata and error texts they produce. A test encodes typed
 * blocks into registers, chains them into a SunSpecMap and installs that under device 1. The map
 * must be in place before the driver is initialised, because Init itself browses the registers and
 * looks up the models. Later reads go back to the server, so a test may change its behaviour
 * between Init and a poll. The fixture shares one manual clock, one server and one context among
 * its helpers, and readings are compared whole, so a field that should be absent is checked as
 * well as one that should be present.
 */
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
using testing::FloatMeterBlock;
using testing::InverterBlock;
using testing::MeasurementsBlock;
using testing::MeterBlock;
using testing::ModbusFault;
using testing::ModbusServer;
using testing::StorageBlock;
using testing::SunSpecMap;
using ::testing::StartsWith;

// Where nearly all maps here begin. The inverter and meter drivers must be given it as
// RegisterOffset, while the storage driver starts there by itself.
constexpr uint16_t kStart = 40000;

// A register value with scale factor -1, computed as the decoders do.
double tenths(int32_t value) { return value * 0.1; }

// This is 0x8000, the value SunSpec reserves for a scale factor that is not implemented. A number
// whose scale factor holds it cannot be scaled and has to be reported as absent.
constexpr int16_t kNoScale = -32768;

// The tests repeat these texts as literals when they check metadata, so a change here has to be
// made there too. Manufacturer and options come back as additional values, the other three in
// fields of their own.
const CommonBlock kIdentity{.manufacturer = "SMA", .model = "Sunny Tripower", .options = "A",
                            .version = "3.10.2", .serialNumber = "1901234567"};

// Drives one driver against a simulated device on a test server.
class SunSpecDriver : public ::testing::Test {
 protected:
  // The drivers stamp their readings from the scoped clock, which stands still unless a test moves
  // it. That is why acOf() can compare timestamps for equality.
  SunSpecDriver() : scoped_(clock_) {}

  // {"RegisterOffset":…,"Modbus":{…this server…}} plus any extra members.
  std::string params(std::optional<uint16_t> offset = kStart, const std::string& extra = "") const {
    std::string text = "{";
    // Without an offset the key is left out altogether, so the driver falls back on its own
    // default instead of being handed a zero.
    if (offset) text += "\"RegisterOffset\":" + std::to_string(*offset) + ",";
    // The extra text has to bring its own trailing comma, since the Modbus member follows
    // directly. With "InvertPower":true, as extra the result is
    // {"RegisterOffset":40000,"InvertPower":true,"Modbus":{…}}. The 1 is the device id that the
    // maps are installed under.
    text += extra + "\"Modbus\":" + server_.paramsJson(1) + "}";
    return text;
  }

  // Only builds the driver through the factory; nothing is read from the server until Init. An
  // unknown type is recorded as a test failure and yields a null pointer.
  DriverPtr make(const std::string& type) {
    auto d = MakeDriver("dev1", type, std::make_shared<log::Logger>(std::make_shared<log::MemorySink>()));
    EXPECT_TRUE(d.has_value()) << type;
    return d.value_or(nullptr);
  }

  // Hands Init's error back instead of failing the test, which is what the tests of broken
  // parameters and incomplete maps need. mustInit() is the variant for tests where Init is only a
  // precondition.
  Result<DriverPtr> init(const std::string& type, const std::string& json) {
    DriverPtr d = make(type);
    if (auto r = d->Init(ctx_, RawJson{json}); !r) return fail(r.error());
    return d;
  }

  DriverPtr mustInit(const std::string& type, const std::string& json) {
    auto d = init(type, json);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    // An Init error has been recorded by now but does not stop the test; the caller gets a null
    // pointer, which is why several tests assert on the driver before using it.
    return d.value_or(nullptr);
  }

  using Models = std::vector<std::pair<uint16_t, std::vector<uint16_t>>>;
  // Serves the identity and `models` as the device's only map, and reads it
  // once with a new driver of `type`.
  Result<DeviceState> readWith(const std::string& type, const Models& models, const std::string& extra = "") {
    // Loops call this once per case with maps of different lengths, so the registers of the
    // previous case are removed before the new map is written.
    server_.clearRegisters();
    SunSpecMap map(kStart);
    map.model(1, kIdentity.registers());
    // Models enter the map in the order given, after the common model. A test can therefore place
    // two competing models side by side and see which one the driver picks.
    for (const auto& [id, block] : models) map.model(id, block);
    map.end().install(server_, 1);
    auto d = init(type, params(kStart, extra));
    if (!d) return fail(d.error());
    return (*d)->GetDeviceState(ctx_);
  }

  ThreePhasePowerReading acOf(const DeviceState& state) {
    // Checks what all AC readings have in common, so that tests only compare the values. These are
    // EXPECTs because the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(state.PowerReading && state.PowerReading->AC && !state.PowerReading->DC);
    EXPECT_EQ(state.PowerReading->Timestamp, clock_.now());
    return state.PowerReading && state.PowerReading->AC ? *state.PowerReading->AC : ThreePhasePowerReading{};
  }

  // The clock is declared before the scope that refers to it: members are destroyed in reverse
  // order, so the scope ends while the clock still exists.
  ManualClock clock_;
  ScopedClock scoped_;
  // GoogleTest builds a new fixture for each test, so registers, faults, recorded requests and the
  // connection count do not carry over from one test to the next.
  ModbusServer server_;
  Context ctx_;
};

// ---- the three drivers alike -------------------------------------------------------

TEST_F(SunSpecDriver, AllRefuseTargetStatesAndKeepTheirDistributionRoles) {
  // One map that satisfies all three drivers: 101 serves both the inverter and the storage driver,
  // 124 only the storage driver, and 201 the meter.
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
  // The storage driver answers yes to both role questions although it refuses a target state just
  // like the other two. One flag per case therefore covers IsControllable and DistributeCurrent.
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
    // The members are positional here: model, serial number, firmware version. The serial number
    // comes before the version, the reverse of their order in kIdentity.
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
  // A register holds two characters, high byte first, so "SMA" is stored as 'S''M' and 'A' NUL.
  // With the first register replaced by 0x0046 the bytes are NUL 'F' 'A' NUL, and dropping the
  // NULs at both ends leaves "FA".
  EXPECT_EQ((*metadata->Additional)["Manufacturer"], json::Any("FA"));
}

// Real devices: a common model without its pad register (65 long), a
// measurements model whose acc64 lifetime energy is past 2^32, acc32 counters
// close to their wrap. The drivers walk past what they do not read.
TEST_F(SunSpecDriver, AllReadDevicesWithAShortCommonModelAndLargeCounters) {
  CommonBlock identity = kIdentity;
  identity.length = 65;
  // The models lie one behind the other and are found by stepping over each length. A wrong step
  // over the 65-register common model or over model 122 would make the lookup of 124 or 203 miss,
  // so a successful Init already proves the walk.
  SunSpecMap(kStart)
      .model(1, identity.registers())
      .model(101, InverterBlock{.amps = 52, .ampsA = 52, .watts = 1196, .wattHours = 4'294'000'000}.registers())
      .model(122, MeasurementsBlock{.wattHours = 0x1'2345'6789'ABCD}.registers())
      .model(124, StorageBlock{.chargeState = 50}.registers())
      .model(203, MeterBlock{.ampsA = 10, .ampsB = 11, .ampsC = 12, .watts = 7590, .exportedWh = 4'294'967'295,
                             .importedWh = 3'000'000'000}
                      .registers())
      .end()
      .install(server_, 1);
  for (const char* type : {"INVERTER", "METER", "SMA_SUNNY_STORAGE"}) {
    DriverPtr d = mustInit(type, params());
    ASSERT_TRUE(d) << type;
    auto metadata = d->GetDeviceMetadata(ctx_);
    ASSERT_TRUE(metadata.has_value()) << type << ": " << metadata.error().message();
    EXPECT_EQ(metadata->SerialNumber, "1901234567") << type;
    auto state = d->GetDeviceState(ctx_);
    ASSERT_TRUE(state.has_value()) << type << ": " << state.error().message();
    EXPECT_TRUE(IsValid(state->PowerReading)) << type;
  }
}

TEST_F(SunSpecDriver, InitFailuresNameTheirStep) {
  // Float inverter and string combiner models are not read.
  SunSpecMap(kStart).model(1, kIdentity.registers()).model(113, std::vector<uint16_t>(60)).model(
      403, std::vector<uint16_t>(60)).end().install(server_, 1);
  const std::string modbus = server_.paramsJson(1);
  struct Case {
    const char* type;
    std::string params;
    std::string error;  // the whole text, or its start when it ends in "…"
  };
  // The rows follow Init from step to step: parsing the parameters, creating the Modbus client,
  // browsing, then finding the models. A device id of 300 and an offset of -1 are well-formed JSON
  // but out of range, so they fail as parse errors. Register 0 is not served and gives a Modbus
  // exception, whereas register 40002 can be read but does not hold the marker.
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
      // The ellipsis takes three bytes in UTF-8, so cutting three from the size leaves exactly the
      // prefix, here "unmarshal JSON params: ". The rest of such a message is the parser's own
      // wording and is not pinned down.
      EXPECT_THAT(d.error().message(), StartsWith(c.error.substr(0, c.error.size() - 3))) << c.params;
    } else {
      EXPECT_EQ(d.error().message(), c.error) << c.params;
    }
  }

  // Now the data models are present but the common model is not. For the storage driver model 124
  // is missing too, yet the common model is the one it reports, so that lookup comes first.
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
  // The map is kept in a variable because the faults below need offsetOf() to learn where each
  // block ended up.
  auto map = SunSpecMap(kStart);
  map.model(1, kIdentity.registers())
      .model(101, InverterBlock{}.registers())
      .model(124, StorageBlock{}.registers())
      .model(201, MeterBlock{}.registers())
      .end()
      .install(server_, 1);
  // All three drivers are initialised before a fault is set, since Init reads from the same device
  // and the failure is meant to hit the later read alone.
  DriverPtr inverter = mustInit("INVERTER", params());
  DriverPtr meter = mustInit("METER", params());
  DriverPtr storage = mustInit("SMA_SUNNY_STORAGE", params());
  const std::string failure = "modbus exception 4 (server device failure)";
  struct Case {
    uint16_t block;
    std::function<std::optional<Error>()> read;
    std::string error;
  };
  // State and metadata reads return different result types; this reduces both to an optional
  // error, empty on success, so that one table can hold them.
  auto errorOf = [](const auto& r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  // The first number is the position of the model in the map: 0 is the common model, 1 is 101, 2
  // is 124 and 3 is 201. The storage driver appears with both 1 and 2 because its state is made
  // from two models, and its message tells which of them failed.
  const Case cases[] = {
      {0, [&] { return errorOf(inverter->GetDeviceMetadata(ctx_)); }, "common model read: " + failure},
      {1, [&] { return errorOf(inverter->GetDeviceState(ctx_)); }, "inverter read: " + failure},
      {3, [&] { return errorOf(meter->GetDeviceState(ctx_)); }, "meter read: " + failure},
      {1, [&] { return errorOf(storage->GetDeviceState(ctx_)); }, "read inverter: " + failure},
      {2, [&] { return errorOf(storage->GetDeviceState(ctx_)); }, "read storage: " + failure},
      {0, [&] { return errorOf(storage->GetDeviceMetadata(ctx_)); }, "common model read: " + failure},
  };
  for (const auto& c : cases) {
    // Drops the fault of the previous case. If it stayed, a storage read could fail on block 1
    // when the case is about block 2.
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
  // Init has connected as well in order to browse the map, so the count starts from here. Three
  // rounds of one state and one metadata read then add six connections.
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
    // The block names its line voltages AB, BC and CA, while the reading orders them L1L2, L1L3
    // and L2L3, so 4003 (CA) belongs to L1L3 and 4002 (BC) to L2L3. The expected values go through
    // tenths() because the comparison is exact and a decimal literal could differ in the last bit.
    EXPECT_EQ(ac.Voltage, (ThreePhaseVoltage{.L1N = tenths(2301), .L2N = tenths(2302), .L3N = tenths(2303),
                                             .L1L2 = tenths(4001), .L1L3 = tenths(4003), .L2L3 = tenths(4002)}));
    EXPECT_EQ(ac.Current, (ThreePhaseCurrent{tenths(101), tenths(99), tenths(100)}));
    // The three-phase model gives only a total, so the phase powers stay absent instead of being a
    // third of it each. InvertPower changes the sign of the power and leaves the currents as they
    // are.
    EXPECT_EQ(ac.Power, (ThreePhasePower{.Total = invert ? -1500.0 : 1500.0}));
  }
}

TEST_F(SunSpecDriver, InvertedPowerStaysAbsentWhenNotReported) {
  InverterBlock block = kThreePhase;
  block.watts.reset();
  SunSpecMap(kStart).model(1, kIdentity.registers()).model(103, block.registers()).end().install(server_, 1);
  DriverPtr d = mustInit("INVERTER", params(kStart, R"("InvertPower":true,)"));
  // Inversion must leave an absent value absent. The marker for a missing signed value is -32768,
  // which would turn into a plausible 32768 W if it were negated like a number.
  EXPECT_EQ(acOf(*d->GetDeviceState(ctx_)).Power, ThreePhasePower{});
}

// A single-phase inverter reads 0 A and 0 W on the phases it does not have,
// so its production enters the balance on the site phase its PhaseMapping
// names; a split-phase one has two legs. The fields a device lacks hold their
// markers and do not show. InvertPower makes what it delivers production, as
// for the three-phase model.
TEST_F(SunSpecDriver, SingleAndSplitPhaseInvertersAreValidReadings) {
  // With a scale factor of -1 these read as 5.2 A and 230.5 V. Phases B and C are left unset, and
  // the reading is still expected to show 0 A and 0 W for L2 and L3.
  const InverterBlock single{.amps = 52, .ampsA = 52, .ampsSf = -1, .voltageAN = 2305, .voltageSf = -1,
                             .watts = 1196, .hz = 50};
  const InverterBlock split{.amps = 200, .ampsA = 200, .ampsB = 198, .ampsSf = -1, .voltageAB = 2401,
                            .voltageAN = 1201, .voltageBN = 1200, .voltageSf = -1, .watts = 4790};
  struct Case {
    Models models;
    ThreePhasePowerReading want;
  };
  const Case cases[] = {
      {{{101, single.registers()}},
       {.Voltage = {.L1N = tenths(2305)}, .Current = {tenths(52), 0, 0}, .Power = {1196, 0, 0, 1196}}},
      // With 101 and 103 both present, 101 is read.
      {{{101, single.registers()}, {103, kThreePhase.registers()}},
       {.Voltage = {.L1N = tenths(2305)}, .Current = {tenths(52), 0, 0}, .Power = {1196, 0, 0, 1196}}},
      // Per leg only the currents; the power is the total.
      {{{102, split.registers()}},
       {.Voltage = {.L1N = tenths(1201), .L2N = tenths(1200), .L1L2 = tenths(2401)},
        .Current = {tenths(200), tenths(198), 0},
        .Power = {.L3 = 0, .Total = 4790}}},
  };
  for (const auto& c : cases) {
    for (bool invert : {false, true}) {
      auto state = readWith("INVERTER", c.models, invert ? R"("InvertPower":true,)" : "");
      ASSERT_TRUE(state.has_value()) << state.error().message();
      ThreePhasePowerReading want = c.want;
      if (invert) {
        // Only L1 and the total can be non-zero in these cases, so only they change sign: 1196
        // becomes -1196 in both for the single-phase inverter. The split-phase one has no L1
        // power, which the first test skips, and only its total becomes -4790.
        for (auto* p : {&want.Power.L1, &want.Power.Total}) {
          if (*p && **p != 0) **p = -**p;
        }
      }
      EXPECT_EQ(acOf(*state), want) << c.models[0].first << (invert ? " inverted" : "");
      EXPECT_TRUE(IsValid(state->PowerReading)) << c.models[0].first;
      // Negative power counts as production, so the same block is a producer with InvertPower and
      // a consumer without it.
      EXPECT_EQ(state->PowerReading->IsProducing(), invert) << c.models[0].first;
    }
  }
}

// What a device needs but reports as not implemented stays absent, never a
// number (not 6553.5 A, not -3276.8 A, not 0 A), so the reading is not valid.
TEST_F(SunSpecDriver, NotImplementedValuesStayAbsent) {
  struct Case {
    const char* name;
    const char* type;
    Models models;
    ThreePhasePowerReading want;
  };
  // How much disappears depends on what is missing. A lost scale factor takes every value that
  // relies on it: all three currents in one case, the total and all phase powers in the other. A
  // missing float current removes just that phase. The storage case sets the total current but not
  // the one of phase A, and the total is not used in its place.
  const Case cases[] = {
      {"single-phase inverter without its current", "INVERTER",
       {{101, InverterBlock{.ampsSf = -1, .watts = 1196}.registers()}},
       {.Current = {std::nullopt, 0, 0}, .Power = {1196, 0, 0, 1196}}},
      {"single-phase meter without its current", "METER",
       {{201, MeterBlock{.ampsSf = -1, .watts = -900}.registers()}},
       {.Current = {std::nullopt, 0, 0}, .Power = {-900, 0, 0, -900}}},
      {"three-phase meter without a current scale factor", "METER",
       {{203, MeterBlock{.ampsA = 10, .ampsB = 11, .ampsC = 9, .ampsSf = kNoScale, .watts = 460}.registers()}},
       {.Power = {.Total = 460}}},
      {"three-phase meter without a power scale factor", "METER",
       {{203, MeterBlock{.ampsA = 10, .ampsB = 11, .ampsC = 9, .watts = 460, .wattsA = 100, .wattsB = 200,
                         .wattsC = 160, .wattsSf = kNoScale}
                  .registers()}},
       {.Current = {10, 11, 9}}},
      {"float meter without a phase current", "METER",
       {{213, FloatMeterBlock{.ampsA = 10, .ampsC = 9, .watts = 460}.registers()}},
       {.Current = {10, std::nullopt, 9}, .Power = {.Total = 460}}},
      {"storage without its current", "SMA_SUNNY_STORAGE",
       {{101, InverterBlock{.amps = 52, .watts = 100}.registers()}, {124, StorageBlock{}.registers()}},
       {.Current = {std::nullopt, 0, 0}, .Power = {-100, 0, 0, -100}}},
  };
  for (const auto& c : cases) {
    // Names the case in failures reported from inside acOf() as well, whose own messages do not
    // say which row was being read.
    SCOPED_TRACE(c.name);
    auto state = readWith(c.type, c.models);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_EQ(acOf(*state), c.want);
    // Each case lacks a current or the power, and either gap is enough to make the reading invalid
    // even though the read itself succeeds.
    EXPECT_FALSE(IsValid(state->PowerReading));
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
    // The order is L1N, L2N, L3N, L1L2, L1L3, L2L3, so 401 (CA) stands before 400 (BC). The
    // averages 231 and 400 that the block also carries as voltageLN and voltageLL have no place in
    // the reading.
    EXPECT_EQ(ac.Voltage, (ThreePhaseVoltage{230, 231, 232, 399, 401, 400})) << id;
    EXPECT_EQ(ac.Current, (ThreePhaseCurrent{10, 11, 9})) << id;
    // L1 feeds in while the other two phases draw: -200 + 330 + 330 = 460. The sign of each phase
    // has to survive for the total to agree with the phases.
    EXPECT_EQ(ac.Power, (ThreePhasePower{-200, 330, 330, 460})) << id;
  }
}

// A meter's phase currents are magnitudes: a fuse carries 8 A whichever way
// it flows. A main meter signing its currents by direction while the site
// feeds in on L1 reads 8 A there (not 647.36 A, and no negative current that
// would make the reading invalid); the direction stays in the power.
TEST_F(SunSpecDriver, MeterCurrentsAreMagnitudesAndThePowerKeepsTheDirection) {
  // At scale factor -2 the -800 stands for -8 A, of which 8 is reported. The register itself holds
  // 65536 - 800 = 64736, which is where 647.36 A would come from if it were taken as unsigned.
  const MeterBlock integers{.amps = -500, .ampsA = -800, .ampsB = 200, .ampsC = 100, .ampsSf = -2,
                            .voltageAN = 230, .voltageBN = 231, .voltageCN = 232, .watts = -1150,
                            .wattsA = -1840, .wattsB = 460, .wattsC = 230};
  // The same site in floating point, without scale factors, so that both kinds of model must
  // produce an identical reading.
  const FloatMeterBlock floats{.amps = -5, .ampsA = -8, .ampsB = 2, .ampsC = 1, .voltageAN = 230,
                               .voltageBN = 231, .voltageCN = 232, .watts = -1150, .wattsA = -1840,
                               .wattsB = 460, .wattsC = 230};
  for (uint16_t id : {203, 204, 213, 214}) {
    // The ids above 210 are the floating-point models and need the other register layout; 203 and
    // 204 share the integer one.
    auto state = readWith("METER", {{id, id > 210 ? floats.registers() : integers.registers()}});
    ASSERT_TRUE(state.has_value()) << state.error().message();
    const auto ac = acOf(*state);
    EXPECT_EQ(ac.Current, (ThreePhaseCurrent{8, 2, 1})) << id;
    EXPECT_EQ(ac.Power, (ThreePhasePower{-1840, 460, 230, -1150})) << id;
    EXPECT_TRUE(IsValid(state->PowerReading)) << id;
  }
}

// A single-phase meter reads 0 A and 0 W on L2 and L3, a split-phase one on
// L3, so a single-phase main meter is a valid reading; the fields a device
// lacks hold their markers and do not show.
TEST_F(SunSpecDriver, SingleAndSplitPhaseMetersAreValidReadings) {
  const MeterBlock single{.amps = -300, .ampsA = -300, .ampsSf = -1, .voltageLN = 231, .voltageAN = 231,
                          .watts = -690, .wattsA = -690};
  const FloatMeterBlock singleFloat{.amps = -30, .ampsA = -30, .voltageLN = 231, .voltageAN = 231,
                                    .watts = -690, .wattsA = -690};
  // Leg B feeds in: its -100 at scale factor -1 is reported as 10 A, while its -1190 W keeps the
  // sign, and 1810 - 1190 gives the total of 620 W.
  const MeterBlock split{.amps = 250, .ampsA = 150, .ampsB = -100, .ampsSf = -1, .voltageLN = 120,
                         .voltageAN = 121, .voltageBN = 119, .voltageLL = 240, .voltageAB = 240, .watts = 620,
                         .wattsA = 1810, .wattsB = -1190};
  const FloatMeterBlock splitFloat{.amps = 25, .ampsA = 15, .ampsB = -10, .voltageLN = 120, .voltageAN = 121,
                                   .voltageBN = 119, .voltageLL = 240, .voltageAB = 240, .watts = 620,
                                   .wattsA = 1810, .wattsB = -1190};
  const ThreePhasePowerReading singleWant{
      .Voltage = {.L1N = 231}, .Current = {30, 0, 0}, .Power = {-690, 0, 0, -690}};
  const ThreePhasePowerReading splitWant{.Voltage = {.L1N = 121, .L2N = 119, .L1L2 = 240},
                                         .Current = {15, 10, 0},
                                         .Power = {1810, -1190, 0, 620}};
  struct Case {
    uint16_t id;
    std::vector<uint16_t> block;
    ThreePhasePowerReading want;
  };
  const Case cases[] = {
      {201, single.registers(), singleWant},
      {202, split.registers(), splitWant},
      {211, singleFloat.registers(), singleWant},
      {212, splitFloat.registers(), splitWant},
  };
  for (const auto& c : cases) {
    // The single and split phase models are preferred over the three-phase
    // ones of their kind.
    const bool floats = c.id > 210;
    // The competing model is of the same kind as the one under test, 203 beside 201 or 202 and 213
    // beside 211 or 212. An integer 203 beside a float model would be preferred for being an
    // integer model and would hide the rule checked here.
    const auto threePhase = static_cast<uint16_t>(floats ? 213 : 203);
    auto state = readWith(
        "METER", {{c.id, c.block}, {threePhase, floats ? FloatMeterBlock{}.registers() : MeterBlock{}.registers()}});
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_EQ(acOf(*state), c.want) << c.id;
    EXPECT_TRUE(IsValid(state->PowerReading)) << c.id;
  }
}

// The integer models come first: a device offering both is read as integers.
TEST_F(SunSpecDriver, MeterPrefersTheIntegerModels) {
  // The float model comes first in the map, so taking the first match would give a total of 1 W.
  // Only a preference for the integer models gives 460 W.
  SunSpecMap(kStart)
      .model(1, kIdentity.registers())
      .model(213, FloatMeterBlock{.ampsA = 1, .ampsB = 1, .ampsC = 1, .watts = 1}.registers())
      .model(203, kMeter.registers())
      .end()
      .install(server_, 1);
  DriverPtr d = mustInit("METER", params());
  ASSERT_TRUE(d);
  EXPECT_EQ(acOf(*d->GetDeviceState(ctx_)).Power.Total, 460);
}

TEST_F(SunSpecDriver, MeterFindsItsMapAtTheConfiguredOffset) {
  // The map lies at register 0 and the parameters leave the offset out, so this also fixes the
  // meter's default offset at 0.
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
  // The device's power comes out with its sign reversed, 1200 W as -1200 W, and the charge state
  // as a fraction, 56 as 0.56. In the last row both are not implemented, and they are treated
  // differently: the power stays absent while the state of charge is still reported, as 0.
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
    // Only phase A has a voltage, 2305 at scale factor -1. The block also gives 52 as total
    // current and 51 for phase A, so the current expected below shows that L1 comes from the phase
    // field and not from the total.
    EXPECT_EQ(ac.Voltage, ThreePhaseVoltage{.L1N = 230.5});
    // A single-phase inverter: nothing on L2 and L3, and a valid reading
    // wherever it reports its power.
    EXPECT_EQ(ac.Current, (ThreePhaseCurrent{51, 0, 0}));
    EXPECT_EQ(ac.Power, (ThreePhasePower{c.power, 0, 0, c.power}));
    EXPECT_EQ(IsValid(state->PowerReading), c.power.has_value());
    // Reversing the sign of zero gives -0.0 in floating point, which compares equal to 0.0 and
    // passes the check above. Only the sign bit tells them apart. For the row without power the
    // condition is false, so nothing empty is dereferenced.
    if (c.power == 0.0) {
      EXPECT_FALSE(std::signbit(*ac.Power.Total)) << "no negative zero";
    }
    ASSERT_TRUE(state->StateOfCharge.has_value());
    // Compared with a tolerance of a few units in the last place, since turning a percentage into
    // a fraction may round.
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
  // The parameters are built by hand because the overrides have to sit inside the Modbus object
  // beside the address of the test server.
  const std::string tcp = R"("Tcp":{"Host":"127.0.0.1","Port":)" + std::to_string(server_.port()) + "}";
  for (const std::string overrides :
       {R"("ConnectionType":"RTU","Rtu":{"SerialPort":"/dev/ttyUSB0"})", R"("WordOrder":"LOW_WORD_FIRST")",
        R"("ByteOrder":"LITTLE_ENDIAN","WordOrder":"LOW_WORD_FIRST")", R"("ConnectionType":"")"}) {
    // The map starts at 40000, so an offset of 7 would not find it. A successful Init and a total
    // of -100 W therefore show that the offset, the connection type and the byte and word orders
    // given here have no effect.
    const std::string json = R"({"RegisterOffset":7,"Modbus":{"DeviceId":1,)" + overrides + "," + tcp + "}}";
    auto d = init("SMA_SUNNY_STORAGE", json);
    ASSERT_TRUE(d.has_value()) << json << ": " << d.error().message();
    auto state = (*d)->GetDeviceState(ctx_);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_EQ(acOf(*state).Power.Total, -100);
  }
  // The first request the server recorded comes from the Init of the first round, whose address
  // shows where browsing began.
  EXPECT_EQ(server_.requests().front().address, kStart) << "browsed from 40000 whatever the parameters say";
}

TEST_F(SunSpecDriver, StorageNeedsBothItsModels) {
  SunSpecMap(kStart).model(1, kIdentity.registers()).model(101, InverterBlock{}.registers()).end().install(server_, 1);
  auto d = init("SMA_SUNNY_STORAGE", params());
  ASSERT_FALSE(d.has_value());
  // Model 101 is present here, so the lookup gets past it. InitFailuresNameTheirStep covers the
  // map that has neither model, where 101 is the one named.
  EXPECT_EQ(d.error().message(), "SunSpec model 124 (Inverter Controls Basic Storage Control) not found");
}

// Overlapping polls of one driver, as overlapping cycles make them.
TEST_F(SunSpecDriver, ConcurrentPollsOfOneDriverAllSucceed) {
  SunSpecMap(kStart).model(1, kIdentity.registers()).model(203, kMeter.registers()).end().install(server_, 1);
  DriverPtr d = mustInit("METER", params());
  // The threads only count, and the check is made once after they have finished. Together they
  // make 4 × 10 × 2 = 80 reads through one driver object.
  std::atomic<int> failures{0};
  std::vector<std::thread> polls;
  for (int t = 0; t < 4; ++t) {
    polls.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // When the state read fails the metadata read is skipped, so a round adds at most one to
        // the count.
        if (!d->GetDeviceState(ctx_) || !d->GetDeviceMetadata(ctx_)) ++failures;
      }
    });
  }
  // All threads are joined before the count is read, and before the driver and the server they use
  // go out of scope.
  for (auto& t : polls) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace loadwarden::driver
