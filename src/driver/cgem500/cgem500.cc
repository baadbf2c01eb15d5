#include "driver/cgem500/cgem500.h"

#include <limits>
#include <map>
#include <span>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json/codec.h"
#include "driver/common/phases/phases.h"

namespace loadwarden::driver::cgem500 {
namespace {

using modbus::Table;

// Holding registers. 32- and 64-bit values come least significant word first.
constexpr uint16_t kMeasurements = 0;  // 12 signed 32-bit values
constexpr size_t kMeasurementRegisters = 24;
constexpr uint16_t kModelCode = 11;
constexpr uint16_t kFirmware = 770;
constexpr uint16_t kCounters = 1280;  // 8 unsigned 64-bit counters
constexpr size_t kCounterCount = 8;

// Tenths of a volt and of a watt, thousandths of an ampere.
constexpr double kTenths = 10;
constexpr double kThousandths = 1000;

const std::map<uint16_t, const char*>& models() {
  // Never destroyed: a poll task may still read it while the process exits.
  static const auto& table = *new std::map<uint16_t, const char*>{
      {1744, "EM530DINAV53XS1X"},  {1745, "EM530DINAV53XS1PFA"}, {1746, "EM530DINAV53XS1PFB"},
      {1747, "EM530DINAV53XS1PFC"}, {1760, "EM540DINAV23XS1X"},  {1761, "EM540DINAV23XS1PFA"},
      {1762, "EM540DINAV23XS1PFB"}, {1763, "EM540DINAV23XS1PFC"},
  };
  return table;
}

// The signed 32-bit value of a register pair, low word first.
double signedPair(std::span<const uint16_t> regs, size_t pair) {
  const uint32_t raw = uint32_t{regs[2 * pair + 1]} << 16 | regs[2 * pair];
  return static_cast<double>(static_cast<int32_t>(raw));
}

// A counter beyond what a signed 64-bit field holds is no reading.
std::optional<int64_t> counter(uint64_t raw) {
  if (raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(raw);
}

std::optional<int64_t> sum(std::optional<int64_t> a, std::optional<int64_t> b) {
  int64_t total = 0;
  if (!a || !b || __builtin_add_overflow(*a, *b, &total)) return std::nullopt;
  return total;
}

}  // namespace

Task<Result<void>> CgEm500::InitAsync(Context, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("unmarshal JSON params", params.error());
  // The meter's own framing; the line's port, speed, parity, stop bits and unit are the site's.
  params->Modbus.ConnectionType = modbus::kRtu;
  params->Modbus.ByteOrder = modbus::kBigEndian;
  params->Modbus.WordOrder = modbus::kLowWordFirst;
  params->Modbus.Rtu.DataBits = 8;
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) co_return fail("new modbus client", client.error());
  client_ = std::move(*client);
  co_return Result<void>{};
}

Task<Result<DeviceMetadata>> CgEm500::GetDeviceMetadataAsync(Context ctx) {
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open client", session.error());
  // The identity is a courtesy: what cannot be read stays empty.
  DeviceMetadata metadata;
  if (auto firmware = co_await session->readRegister(kFirmware, Table::Holding)) {
    metadata.FirmwareVersion = fmt::format("{}.{}.{}", *firmware >> 12, (*firmware >> 8) & 0xF, *firmware & 0xFF);
  }
  if (auto code = co_await session->readRegister(kModelCode, Table::Holding)) {
    auto it = models().find(*code);
    if (it != models().end()) metadata.Model = it->second;
  }
  co_return metadata;
}

Task<Result<DeviceState>> CgEm500::GetDeviceStateAsync(Context ctx) {
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open client", session.error());
  // Without its measurements a meter has nothing to say: zeros in their
  // place would tell the strategies that nothing is drawn.
  auto m = co_await session->readRegisters(kMeasurements, kMeasurementRegisters, Table::Holding);
  if (!m) co_return fail("read measurements", m.error());
  ThreePhasePowerReading ac;
  // The meter sends its line-to-line voltages as L1-L2, L2-L3, L3-L1; L3-L1
  // has the magnitude of L1-L3.
  ac.Voltage = {.L1N = signedPair(*m, 0) / kTenths, .L2N = signedPair(*m, 1) / kTenths,
                .L3N = signedPair(*m, 2) / kTenths, .L1L2 = signedPair(*m, 3) / kTenths,
                .L1L3 = signedPair(*m, 5) / kTenths, .L2L3 = signedPair(*m, 4) / kTenths};
  // The currents come signed; a fuse carries their magnitude, the direction stays in the power.
  ac.Current = phases::Magnitudes(
      {signedPair(*m, 6) / kThousandths, signedPair(*m, 7) / kThousandths, signedPair(*m, 8) / kThousandths});
  const double p1 = signedPair(*m, 9) / kTenths;
  const double p2 = signedPair(*m, 10) / kTenths;
  const double p3 = signedPair(*m, 11) / kTenths;
  ac.Power = {p1, p2, p3, p1 + p2 + p3};

  DeviceState state;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = Now()};
  // Counters that cannot be read are left out rather than reported as 0.
  if (auto c = co_await session->readUint64s(kCounters, kCounterCount, Table::Holding)) {
    EnergyReading energy{.ImportL1 = counter((*c)[4]),
                         .ImportL2 = counter((*c)[5]),
                         .ImportL3 = counter((*c)[6]),
                         .ImportTotal = counter((*c)[0]),
                         .ExportTotal = counter((*c)[7]),
                         .Timestamp = Now()};
    energy.Total = sum(energy.ImportTotal, energy.ExportTotal);
    state.EnergyReading = energy;
  }
  co_return state;
}

Task<Result<void>> CgEm500::ApplyTargetStateAsync(Context, TargetDeviceState) { co_return Result<void>{}; }

}  // namespace loadwarden::driver::cgem500
