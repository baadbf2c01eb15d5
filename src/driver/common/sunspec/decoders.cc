/*
 * Reads SunSpec model blocks over Modbus and turns them into records of scaled values. Each Read
 * takes the same path: readBlock opens a session and fetches the block, decoded awaits it and
 * passes it to a decode function, and that function checks the length before it indexes anything.
 * Scaled pairs a value register with its scale factor register and leaves markers and the power of
 * ten to ToScaledUint16 and ToScaledInt16. Indexes in the decode functions count from the first
 * data register, after the header.
 */
#include "driver/common/sunspec/decoders.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "driver/common/registers/registers.h"

namespace loadwarden::driver::sunspec {
namespace {

// Minimum data registers per model.
constexpr size_t kCommonLength = 65;
// The highest index decodeInverter reads is 35, the scale factor of the cabinet temperature; a
// field added beyond it needs a larger minimum.
constexpr size_t kInverterLength = 36;
constexpr size_t kMeterLength = 36;
// Covers index 22, the scale factor of the battery voltage.
constexpr size_t kStorageLength = 23;
// The float meter's registers up to its phase powers, of 124.
constexpr size_t kFloatMeterLength = 34;

// The scale factor of a value the device does not scale.
constexpr int16_t kScaleNotImplemented = std::numeric_limits<int16_t>::min();

// 10^n for 0 <= n <= 308, each the double nearest to the exact power.
const std::array<double, 309>& powersOfTen() {
  // Built on first use; initialization of a static local is thread-safe. Parsing each power avoids
  // the rounding error that repeated multiplication by ten would build up.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (size_t n = 0; n < t.size(); ++n) t[n] = std::strtod(fmt::format("1e{}", n).c_str(), nullptr);
    return t;
  }();
  return table;
}

double pow10(int sf) {
  // Infinity times a nonzero value stays infinite and times 0 is NaN; Measured makes both absent.
  if (sf > 308) return std::numeric_limits<double>::infinity();
  if (sf >= 0) return powersOfTen()[static_cast<size_t>(sf)];
  // The table has no negative exponents, so sf = −2 is computed as 1.0 / 100.
  if (sf >= -308) return 1.0 / powersOfTen()[static_cast<size_t>(-sf)];
  // The quotient is below the smallest normal double; its nearest double.
  if (sf >= -323) return std::strtod(fmt::format("1e{}", sf).c_str(), nullptr);
  // 10^−324 is less than half the smallest subnormal double, so 0 is the nearest value.
  return 0;
}

// A model block as read: the id in its header, and its data registers.
struct Block {
  uint16_t id = 0;
  std::vector<uint16_t> data;
};

// The data registers of a model: header and data in one request, the header
// dropped. Of a model longer than `most` registers only the first `most` are read.
Task<Result<Block>> readBlock(Context ctx, modbus::Client& client, InformationModel model,
                              size_t most = std::numeric_limits<size_t>::max()) {
  auto session = co_await client.open(ctx);
  if (!session) co_return fail(session.error());
  // Lengths above 123 make a read the client refuses; its error is returned.
  const size_t length = std::min(size_t{model.Length}, most);
  // Offset addresses the header, hence two registers more: a model of 124 registers capped at 34
  // is read as 36.
  auto regs = co_await session->readRegisters(model.Offset, length + 2, modbus::Table::Holding);
  if (!regs) co_return fail(regs.error());
  // The id has to be taken before the erase, which makes data[0] the first data register.
  Block block{.id = (*regs)[0]};
  regs->erase(regs->begin(), regs->begin() + 2);
  block.data = std::move(*regs);
  co_return block;
}

// A block read and decoded; the block's errors are returned unchanged.
template <class Data>
Task<Result<Data>> decoded(Task<Result<Block>> read, Result<Data> (*decode)(const Block&)) {
  // The task was taken by value, so this coroutine's frame owns it while it runs.
  auto block = co_await std::move(read);
  if (!block) co_return fail(block.error());
  co_return decode(*block);
}

// Guards the unchecked indexing and subspans of the decode functions, so each calls it first. A
// model shorter than its decoder needs ends in an error instead of a read past the vector.
Result<void> requireLength(const std::vector<uint16_t>& data, size_t minimum) {
  if (data.size() < minimum) {
    return fail(fmt::format("expected at least {} register values, got {}", minimum, data.size()));
  }
  return {};
}

// Reads the data registers of a model as unsigned or signed values with
// their scale factor registers.
struct Scaled {
  // A reference, so a Scaled must not outlive the block it reads.
  const std::vector<uint16_t>& data;
  std::optional<double> u(size_t index, size_t sfIndex) const {
    // The cast reinterprets the scale factor's bits: 0xFFFE is −2, so a register of 2305 becomes
    // 23.05.
    return ToScaledUint16(data[index], static_cast<int16_t>(data[sfIndex]));
  }
  std::optional<double> s(size_t index, size_t sfIndex) const {
    return ToScaledInt16(static_cast<int16_t>(data[index]), static_cast<int16_t>(data[sfIndex]));
  }
  // A 32-bit float in two registers, high word first; NaN (not implemented) is absent.
  std::optional<double> f(size_t index) const {
    // The registers 0x4366 and 0x0000 form 0x43660000, which is 230.0. Infinity is absent too.
    return registers::Measured(std::bit_cast<float>(uint32_t{data[index]} << 16 | data[index + 1]));
  }
};

}  // namespace

std::optional<double> ToScaledUint16(uint16_t value, int16_t sf) {
  // Markers are compared before scaling; afterwards 65535 with sf = −1 would pass for a reading of
  // 6553.5.
  if (value == 0xFFFF || value == 0x8000 || sf == kScaleNotImplemented) return std::nullopt;
  return registers::Measured(static_cast<double>(value) * pow10(sf));
}

std::optional<double> ToScaledInt16(int16_t value, int16_t sf) {
  // Unlike in the unsigned form, 0xFFFF is a real value here: −1, which with sf = 1 gives −10.
  if (value == std::numeric_limits<int16_t>::min() || sf == kScaleNotImplemented) return std::nullopt;
  return registers::Measured(static_cast<double>(value) * pow10(sf));
}

std::string ToString(std::span<const uint16_t> registers) {
  std::string text;
  text.reserve(2 * registers.size());
  for (uint16_t r : registers) {
    text.push_back(static_cast<char>(r >> 8));
    text.push_back(static_cast<char>(r & 0xFF));
  }
  // Only NULs are trimmed, so blanks at the ends stay, unlike in registers::Text. The registers
  // 0x4142, 0x4300 give "ABC".
  const size_t first = text.find_first_not_of('\0');
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of('\0');
  return text.substr(first, last - first + 1);
}

namespace {

Result<Common::Data> decodeCommon(const Block& block) {
  if (auto r = requireLength(block.data, kCommonLength); !r) return fail(r.error());
  // The one decode function that checks the id; the others accept any block that is long enough
  // and leave the choice of model to the caller.
  if (block.id != 1) return fail(fmt::format("expected information model with ID {}, got {}", 1, block.id));
  const std::span<const uint16_t> d(block.data);
  return Common::Data{
      .Manufacturer = ToString(d.subspan(0, 16)),
      .Model = ToString(d.subspan(16, 16)),
      .Options = ToString(d.subspan(32, 8)),
      .Version = ToString(d.subspan(40, 8)),
      .SerialNumber = ToString(d.subspan(48, 16)),
  };
}

Result<Inverter::Data> decodeInverter(const Block& block) {
  if (auto r = requireLength(block.data, kInverterLength); !r) return fail(r.error());
  const Scaled v{block.data};
  // The second argument is the scale factor's index, shared within a group: 4 for the currents, 11
  // for the voltages. Power and temperature are read signed because they can go below zero.
  return Inverter::Data{
      .Amps = v.u(0, 4),
      .AmpsPhaseA = v.u(1, 4),
      .AmpsPhaseB = v.u(2, 4),
      .AmpsPhaseC = v.u(3, 4),
      .PhaseVoltageAB = v.u(5, 11),
      .PhaseVoltageBC = v.u(6, 11),
      .PhaseVoltageCA = v.u(7, 11),
      .PhaseVoltageAN = v.u(8, 11),
      .PhaseVoltageBN = v.u(9, 11),
      .PhaseVoltageCN = v.u(10, 11),
      .Watts = v.s(12, 13),
      .Hz = v.u(14, 15),
      .CabinetTemp = v.s(31, 35),
  };
}

Result<Meter::Data> decodeMeter(const Block& block) {
  if (auto r = requireLength(block.data, kMeterLength); !r) return fail(r.error());
  const Scaled v{block.data};
  // The voltages to neutral (6 to 8) lie before those between phases (10 to 12). A current
  // register of 0xFF9C is −100, so with a scale factor of −1 it reads −10 A.
  return Meter::Data{
      .Amps = v.s(0, 4),
      .AmpsPhaseA = v.s(1, 4),
      .AmpsPhaseB = v.s(2, 4),
      .AmpsPhaseC = v.s(3, 4),
      .Voltage = v.s(5, 13),
      .PhaseVoltageAB = v.s(10, 13),
      .PhaseVoltageBC = v.s(11, 13),
      .PhaseVoltageCA = v.s(12, 13),
      .PhaseVoltageAN = v.s(6, 13),
      .PhaseVoltageBN = v.s(7, 13),
      .PhaseVoltageCN = v.s(8, 13),
      .Power = v.s(16, 20),
      .PowerPhaseA = v.s(17, 20),
      .PowerPhaseB = v.s(18, 20),
      .PowerPhaseC = v.s(19, 20),
  };
}

Result<FloatMeter::Data> decodeFloatMeter(const Block& block) {
  if (auto r = requireLength(block.data, kFloatMeterLength); !r) return fail(r.error());
  const Scaled v{block.data};
  // Indexes go in twos because a float fills two registers. The last value takes 32 and 33, just
  // within kFloatMeterLength.
  return FloatMeter::Data{
      .Amps = v.f(0),
      .AmpsPhaseA = v.f(2),
      .AmpsPhaseB = v.f(4),
      .AmpsPhaseC = v.f(6),
      .Voltage = v.f(8),
      .PhaseVoltageAB = v.f(18),
      .PhaseVoltageBC = v.f(20),
      .PhaseVoltageCA = v.f(22),
      .PhaseVoltageAN = v.f(10),
      .PhaseVoltageBN = v.f(12),
      .PhaseVoltageCN = v.f(14),
      .Power = v.f(26),
      .PowerPhaseA = v.f(28),
      .PowerPhaseB = v.f(30),
      .PowerPhaseC = v.f(32),
  };
}

Result<BasicStorageControls::Data> decodeStorage(const Block& block) {
  if (auto r = requireLength(block.data, kStorageLength); !r) return fail(r.error());
  const Scaled v{block.data};
  // The two rates share the scale factor at 17. StorageControl cannot be absent: a register of
  // 0xFFFF becomes 0, like every value but 1.
  return BasicStorageControls::Data{
      .MaximumCharge = v.u(0, 16),
      .MaximumChargingRate = v.u(1, 17),
      .MaximumDischargeRate = v.u(2, 17),
      .StorageControl = static_cast<StorageControl>(block.data[3] == 1 ? 1 : 0),
      .MinimumReserve = v.u(5, 19),
      .ChargeState = v.u(6, 20),
      .StorageAvailable = v.u(7, 21),
      .InternalBatteryVoltage = v.u(8, 22),
  };
}

}  // namespace

// Deliberately no coroutine: as one it would read client_ and model_ through this after a
// temporary decoder is gone. The same holds for the other Read methods.
Task<Result<Common::Data>> Common::Read(Context ctx) const {
  return decoded(readBlock(std::move(ctx), client_, model_), &decodeCommon);
}

Task<Result<Inverter::Data>> Inverter::Read(Context ctx) const {
  return decoded(readBlock(std::move(ctx), client_, model_), &decodeInverter);
}

Task<Result<Meter::Data>> Meter::Read(Context ctx) const {
  return decoded(readBlock(std::move(ctx), client_, model_), &decodeMeter);
}

// The cap equals the minimum decodeFloatMeter requires, so raising one without the other cannot
// happen.
Task<Result<FloatMeter::Data>> FloatMeter::Read(Context ctx) const {
  return decoded(readBlock(std::move(ctx), client_, model_, kFloatMeterLength), &decodeFloatMeter);
}

Task<Result<BasicStorageControls::Data>> BasicStorageControls::Read(Context ctx) const {
  return decoded(readBlock(std::move(ctx), client_, model_), &decodeStorage);
}

}  // namespace loadwarden::driver::sunspec
