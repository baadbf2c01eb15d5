#include "tools/sitesim/chargers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/context.h"
#include "driver/common/modbus/client.h"
#include "support/loop.h"
#include "driver/factory.h"
#include "log/memorysink.h"
#include "tools/sitesim/devices.h"

namespace loadwarden::sitesim {
namespace {

using testing::Await;

struct Family {
  std::string Type;
  std::string Model;       // as the driver reports it
  double RequestWithCar;   // what the driver asks for when a 16 A three-phase car waits
  bool TakesLimits;        // false: the station is limited in the model only
  double ThousandAmperes;  // where a target of 1000 A on each phase lands: capped by the driver or by the charger
};

void PrintTo(const Family& family, std::ostream* os) { *os << family.Type; }

const Family kFamilies[] = {
    {"COMPLEO", "eBOX", 96, true, 32},
    {"ALFEN", "NG910-sitesim", 3 * kAlfenMaxCurrent, true, 80},
    {"AMPERFIED_CONNECT", "connect.home", 48, true, 80},
    {"BENDER", "CC613-sitesim", 48, true, 32},
    {"CHARGE_POST", "ChargePost", 48, false, 0},
    {"ALPITRONIC_HYPERCHARGER", "alpitronic hypercharger", 48, true, 80},
};

struct Served {
  std::string Host;
  uint16_t Port;
};

// Serves the device on a port of its own, or on its family's fixed port at an
// address of its own: test programs run side by side, and each starts looking
// at an address derived from its process id.
std::optional<Served> serve(ModbusFarm& farm, const std::string& type, std::shared_ptr<RegisterDevice> device) {
  const std::optional<uint16_t> fixed = ChargerFixedPort(type);
  if (!fixed) {
    const auto port = farm.Serve("127.0.0.1", 0, device);
    if (!port) return std::nullopt;
    return Served{"127.0.0.1", *port};
  }
  constexpr unsigned kAddresses = 250 * 250;
  const unsigned first = static_cast<unsigned>(::getpid()) % kAddresses;
  for (unsigned i = 0; i < kAddresses; ++i) {
    const unsigned n = (first + i) % kAddresses;
    const std::string host = "127.41." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
    if (const auto port = farm.Serve(host, *fixed, device)) return Served{host, *port};
  }
  return std::nullopt;
}

// What a charger draws, summed over its phases, and its power: AC or DC,
// whichever it reports.
double drawn(const DeviceState& s) {
  if (s.PowerReading && s.PowerReading->AC) return s.PowerReading->AC->Current.Total().value_or(-1);
  if (s.PowerReading && s.PowerReading->DC) return s.PowerReading->DC->Current.value_or(-1);
  return -1;
}

double power(const DeviceState& s) {
  if (s.PowerReading && s.PowerReading->AC) return s.PowerReading->AC->Power.Total.value_or(-1);
  if (s.PowerReading && s.PowerReading->DC) return s.PowerReading->DC->Power.value_or(-1);
  return -1;
}

class ChargerFamily : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shared_->site.Add(Fuse{.Id = "grid", .Max = {32, 32, 32}}).has_value());
    ASSERT_TRUE(shared_->site.Add(Charger{.Id = "c1", .Parent = "grid", .Wiring = {1, 2, 3}}).has_value());
    auto device = MakeSimulatedCharger(GetParam().Type, shared_, "c1");
    ASSERT_TRUE(device.has_value()) << device.error().message();
    const auto served = serve(farm_, GetParam().Type, *device);
    ASSERT_TRUE(served.has_value());
    ASSERT_TRUE(farm_.Start().has_value());

    auto driver = driver::MakeDriver("c1", GetParam().Type, logger_);
    ASSERT_TRUE(driver.has_value()) << driver.error().message();
    driver_ = std::move(*driver);
    const auto params = ChargerDriverParams(GetParam().Type, served->Host, served->Port);
    ASSERT_TRUE(params.has_value()) << params.error().message();
    const auto init = driver_->Init(ctx_, RawJson{*params});
    ASSERT_TRUE(init.has_value()) << init.error().message();
  }

  DeviceState poll() {
    auto state = driver_->GetDeviceState(ctx_);
    EXPECT_TRUE(state.has_value()) << state.error().message();
    return state.value_or(DeviceState{});
  }

  // The daemon's target, or, for a station that takes none over Modbus, its
  // own limit in the model.
  void limit(double perPhase) {
    if (GetParam().TakesLimits) {
      // The site's own voltage, as its main meter would report it to the cycle.
      TargetDeviceState target{perPhase, perPhase, perPhase, 3 * perPhase};
      target.SupplyVoltage = kVolts;
      const auto applied = driver_->ApplyTargetState(ctx_, target);
      EXPECT_TRUE(applied.has_value()) << applied.error().message();
    } else {
      std::lock_guard lock(shared_->mu);
      shared_->site.FindCharger("c1")->Limit = {perPhase, perPhase, perPhase};
    }
  }

  Phases modelLimit() {
    std::lock_guard lock(shared_->mu);
    return shared_->site.FindCharger("c1")->Limit;
  }

  double stateOfCharge() {
    std::lock_guard lock(shared_->mu);
    const Car& car = *shared_->site.FindCharger("c1")->PluggedIn;
    return car.EnergyKWh / car.CapacityKWh * 100;
  }

  std::shared_ptr<SharedSite> shared_ = std::make_shared<SharedSite>();
  ModbusFarm farm_;
  std::shared_ptr<log::Logger> logger_ = std::make_shared<log::Logger>(std::make_shared<log::MemorySink>());
  driver::DriverPtr driver_;
  const Context ctx_;
};

// A virtual charger of each family, read and limited by the daemon's own
// driver over a real socket: the car draws what the written limit allows,
// and the driver sees it.
TEST_P(ChargerFamily, TheDriverReadsTheCarAndItsLimitsReachTheModel) {
  const Family& family = GetParam();
  const auto metadata = driver_->GetDeviceMetadata(ctx_);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  EXPECT_EQ(metadata->Model, family.Model);

  // No car: nothing flows and nothing is asked for.
  DeviceState state = poll();
  EXPECT_EQ(drawn(state), 0);
  EXPECT_EQ(state.RequestedCurrent.value_or(0), 0);

  // A car arrives; with no limit yet it waits, and asks for current.
  {
    std::lock_guard lock(shared_->mu);
    shared_->site.FindCharger("c1")->PluggedIn = Car{.MaxCurrent = 16, .CapacityKWh = 60, .EnergyKWh = 30};
  }
  state = poll();
  EXPECT_EQ(drawn(state), 0);
  EXPECT_EQ(state.RequestedCurrent.value_or(0), family.RequestWithCar);

  // The limit reaches the model, the car draws it, and the driver reads it back.
  limit(10);
  EXPECT_EQ(modelLimit(), (Phases{10, 10, 10}));
  state = poll();
  EXPECT_EQ(drawn(state), 30);
  EXPECT_EQ(power(state), 6900);
  if (state.PowerReading && state.PowerReading->AC) {
    EXPECT_EQ(state.PowerReading->AC->Current, (ThreePhaseCurrent{10, 10, 10}));
  }
  if (state.StateOfCharge) {
    EXPECT_NEAR(state.StateOfCharge->Value, 50, 0.01);
  }

  // An hour on, the charger's meter has counted what the car drew.
  const bool counts = state.EnergyReading && state.EnergyReading->ImportTotal;
  const int64_t before = counts ? *state.EnergyReading->ImportTotal : 0;
  {
    std::lock_guard lock(shared_->mu);
    shared_->site.Advance(shared_->t, 3600);
    shared_->t += 3600;
  }
  state = poll();
  if (counts) {
    ASSERT_TRUE(state.EnergyReading && state.EnergyReading->ImportTotal);
    EXPECT_EQ(*state.EnergyReading->ImportTotal - before, 6900);
  }
  if (state.StateOfCharge) {
    EXPECT_NEAR(state.StateOfCharge->Value, stateOfCharge(), 0.01);
  }

  // Beyond the car's own maximum it takes no more.
  limit(32);
  EXPECT_EQ(modelLimit(), (Phases{32, 32, 32}));
  state = poll();
  EXPECT_EQ(drawn(state), 48);
  EXPECT_EQ(power(state), 11040);

  // A limit out of reason is held to what the driver or the charger allows.
  if (family.TakesLimits) {
    limit(1000);
    const double l = family.ThousandAmperes;
    EXPECT_EQ(modelLimit(), (Phases{l, l, l}));
  }
}

std::vector<uint16_t> float32(double value) {
  std::vector<uint16_t> registers;
  PutFloat32(registers, value);
  return registers;
}

// What a charger makes of writes on the wire, as its real counterpart does
// where the daemon's drivers are being changed: each case writes to a
// charger limited to 16 A on every phase.
TEST(ChargerWrites, EachChargerTakesWhatItsRealCounterpartTakes) {
  struct Write {
    uint16_t Address;
    std::vector<uint16_t> Values;
  };
  const struct {
    std::string name, type;
    std::vector<Write> writes;
    std::string refusal;  // the exception the last write is answered with; empty: all are taken
    Phases limit;         // in the model afterwards
  } cases[] = {
      {"an Amperfied takes 16 A", "AMPERFIED_CONNECT", {{261, {160}}}, "", {16, 16, 16}},
      {"an Amperfied takes 6 A", "AMPERFIED_CONNECT", {{261, {60}}}, "", {6, 6, 6}},
      {"an Amperfied takes 0 A", "AMPERFIED_CONNECT", {{261, {0}}}, "", {0, 0, 0}},
      {"an Amperfied refuses 5.9 A and keeps its limit",
       "AMPERFIED_CONNECT",
       {{261, {59}}},
       "illegal data value",
       {16, 16, 16}},
      {"an Amperfied refuses 0.1 A and keeps its limit",
       "AMPERFIED_CONNECT",
       {{261, {1}}},
       "illegal data value",
       {16, 16, 16}},
      {"an Alfen SCN master takes a float per phase at 1417, 1419 and 1421",
       "ALFEN",
       {{1417, float32(10)}, {1419, float32(11)}, {1421, float32(12.5)}},
       "",
       {10, 11, 12.5}},
      {"an Alfen socket switched to one phase lets a three-phase car draw on L1",
       "ALFEN",
       {{1210, float32(15)}, {1215, {1}}},
       "",
       {15, 0, 0}},
      {"an Alfen has no limit at 1418, the low half of L1's",
       "ALFEN",
       {{1418, float32(10)}},
       "illegal data address",
       {16, 16, 16}},
      {"a ChargePost takes no limit", "CHARGE_POST", {{1000, float32(6)}}, "illegal data address", {16, 16, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<SharedSite>();
    ASSERT_TRUE(shared->site.Add(Fuse{.Id = "grid"}).has_value());
    ASSERT_TRUE(shared->site.Add(Charger{.Id = "c1", .Parent = "grid", .Wiring = {1, 2, 3}}).has_value());
    shared->site.FindCharger("c1")->Limit = {16, 16, 16};
    shared->site.FindCharger("c1")->PluggedIn = Car{.MaxCurrent = 32};
    auto device = MakeSimulatedCharger(c.type, shared, "c1");
    ASSERT_TRUE(device.has_value()) << device.error().message();
    ModbusFarm farm;
    const auto served = serve(farm, c.type, *device);
    ASSERT_TRUE(served.has_value());
    ASSERT_TRUE(farm.Start().has_value());

    driver::modbus::Params params;
    params.ConnectionType = driver::modbus::kTcp;
    params.Tcp = {.Host = served->Host, .Port = served->Port};
    params.DeviceId = 1;
    auto client = driver::modbus::NewModbusClient(params);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    auto session = Await((*client)->open(Context()));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    for (size_t i = 0; i < c.writes.size(); ++i) {
      const Write& w = c.writes[i];
      const auto written = w.Values.size() == 1 ? Await(session->writeRegister(w.Address, w.Values[0]))
                                                : Await(session->writeRegisters(w.Address, w.Values));
      const bool refused = i + 1 == c.writes.size() && !c.refusal.empty();
      if (!refused) {
        EXPECT_TRUE(written.has_value()) << "at " << w.Address << ": " << written.error().message();
        continue;
      }
      ASSERT_FALSE(written.has_value()) << "at " << w.Address;
      EXPECT_NE(written.error().message().find(c.refusal), std::string::npos) << written.error().message();
    }
    std::lock_guard lock(shared->mu);
    const Charger& charger = *shared->site.FindCharger("c1");
    EXPECT_EQ(charger.Limit, c.limit);
    // The car draws what the limit in force allows: a ChargePost's, which
    // nothing lowers, whatever was written.
    EXPECT_EQ(Site::Draw(charger)[0], c.limit[0] >= kMinimumPilot ? c.limit[0] : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ChargerFamily, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return info.param.Type; });

}  // namespace
}  // namespace loadwarden::sitesim
