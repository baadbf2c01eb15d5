/*
 * Reads a device whose registers are described by a template instead of by code. InitAsync turns
 * the template into a read plan: the registers its slots need, grouped into runs and cut into
 * requests of allowed size. GetDeviceStateAsync carries out that plan in one session, stores the
 * raw bytes by register type and address, and closes the session before decoding. A Reader then
 * computes each slot from the stored bytes and collects errors along the way; a single error fails
 * the whole reading. Plan and decoding must agree on which registers a slot uses.
 */
#include "driver/generic/generic.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <set>

#include "core/clock.h"
#include "core/json/codec.h"
#include "core/json/writer.h"
#include "driver/common/phases/phases.h"
#include "driver/common/registers/registers.h"

namespace loadwarden::driver::generic {
namespace {

using modbus::Table;

constexpr uint32_t kLastAddress = 0xFFFF;

// The types that fill two registers. An unknown type name counts as one register here and is
// rejected later, when the value is decoded.
bool isWide(std::string_view dataType) { return dataType == kInt32 || dataType == kUint32 || dataType == kFloat32; }

// The 26 slots in the order of the template.
std::array<const Slot*, 26> slotsOf(const Template& t) {
  // clang-format off
  return {
      &t.Power.L1, &t.Power.L2, &t.Power.L3, &t.Power.Total,
      &t.VoltageLineToNeutral.L1N, &t.VoltageLineToNeutral.L2N, &t.VoltageLineToNeutral.L3N,
      &t.VoltageLineToLine.L1L2, &t.VoltageLineToLine.L1L3, &t.VoltageLineToLine.L2L3,
      &t.Current.L1, &t.Current.L2, &t.Current.L3,
      &t.EnergyImport.L1, &t.EnergyImport.L2, &t.EnergyImport.L3, &t.EnergyImport.Total,
      &t.EnergyExport.L1, &t.EnergyExport.L2, &t.EnergyExport.L3, &t.EnergyExport.Total,
      &t.EnergyTotal.L1, &t.EnergyTotal.L2, &t.EnergyTotal.L3, &t.EnergyTotal.Total,
      &t.Battery.StateOfCharge,
  };
  // clang-format on
}

// A scaling factor held in a register has to be fetched like the value itself, otherwise the
// Reader finds no bytes for it. A fixed scaling needs no register.
void addDefinitions(const ModbusValue& value, std::vector<RegisterDefinition>& out) {
  out.push_back({value.Register, value.RegisterType, value.DataType});
  if (value.Scaling && value.Scaling->Type == kRegister) {
    out.push_back({value.Scaling->Register, value.Scaling->RegisterType, value.Scaling->DataType});
  }
}

// Turns a refused conversion into an error that names the value, so that an unusable number never
// becomes a counter.
Result<int64_t> toCounter(double value) {
  auto counter = registers::WholeCount(value);
  if (!counter) return fail(fmt::format("value {} out of range for a counter", json::formatGeneral(value)));
  return *counter;
}

Result<int64_t> multiplied(int64_t value, int64_t factor) {
  int64_t product = 0;
  // The builtin reports overflow instead of running into the undefined behaviour of signed
  // multiplication. The message repeats the product in floating point, since the exact one does
  // not fit.
  if (__builtin_mul_overflow(value, factor, &product)) {
    return fail(fmt::format("value {} out of range for a counter",
                            json::formatGeneral(static_cast<double>(value) * static_cast<double>(factor))));
  }
  return product;
}

// Reads one request's registers, storing each register's two bytes under its
// address. The session and the map are the caller's, awaited at once.
Task<Result<void>> readRegisters(modbus::Session& session, Table table, RegisterRead read,
                                 std::map<uint32_t, std::vector<uint8_t>>& out) {
  // Computed in 32 bits so that it cannot wrap: a 32-bit value placed at register 65535 gives a
  // last address of 65536 and is refused before anything is sent.
  const uint32_t last = read.First + static_cast<uint32_t>(read.Count) - 1;
  if (last > kLastAddress) {
    co_return fail("read registers", Error(fmt::format("registers {} to {} lie beyond the last address {}",
                                                       read.First, last, kLastAddress)));
  }
  auto bytes = co_await session.readBytes(static_cast<uint16_t>(read.First), 2 * read.Count, table);
  if (!bytes) co_return fail("read registers", bytes.error());
  // The loop below indexes two bytes per register, so a reply of any other length must stop here.
  if (bytes->size() != 2 * read.Count) {
    co_return fail(fmt::format("invalid response length: expected {}, got {}", 2 * read.Count, bytes->size()));
  }
  for (size_t i = 0; i < read.Count; ++i) {
    // Assignment overwrites, so a register fetched by more than one request keeps the bytes of the
    // latest.
    out[read.First + static_cast<uint32_t>(i)] = {(*bytes)[2 * i], (*bytes)[2 * i + 1]};
  }
  co_return Result<void>{};
}

// Tells whether a slot is filled in enough to yield a value. Reader::calculated treats the same
// three conditions as "no value", so a slot skipped in the read plan is not decoded either; change
// both together.
bool measured(const Slot& slot) { return slot && slot->Calculation && slot->Value1; }

}  // namespace

std::vector<RegisterDefinition> RegisterDefinitions(const Template& t) {
  std::vector<RegisterDefinition> out;
  for (const Slot* slot : slotsOf(t)) {
    if (!measured(*slot)) continue;
    addDefinitions(*(*slot)->Value1, out);
    // With no calculation the second value is never decoded, so its registers are not requested
    // even if the template names one.
    if ((*slot)->Value2 && *(*slot)->Calculation != kNone) addDefinitions(*(*slot)->Value2, out);
  }
  return out;
}

// Collects the addresses of one register type, sorts them and splits them into runs without gaps,
// so that registers the template does not name are not requested. A 32-bit value contributes both
// of its addresses.
std::vector<RegisterGroup> RegisterGroups(const std::vector<RegisterDefinition>& definitions,
                                          std::string_view registerType) {
  std::vector<uint32_t> addresses;
  for (const RegisterDefinition& d : definitions) {
    if (d.RegisterType != registerType) continue;
    addresses.push_back(d.Address);
    if (isWide(d.DataType)) addresses.push_back(uint32_t{d.Address} + 1);
  }
  std::sort(addresses.begin(), addresses.end());
  std::vector<RegisterGroup> groups;
  for (uint32_t a : addresses) {
    // A repeated address also opens a new group, because it is not one above the last. 32-bit
    // values at 5 and 6 give the addresses 5, 6, 6, 7 and so the groups 5-6 and 6-7.
    if (groups.empty() || a != groups.back().back() + 1) groups.emplace_back();
    groups.back().push_back(a);
  }
  return groups;
}

// Cuts one run into requests no longer than the client's limit. Together the requests cover the
// run exactly once, in order.
std::vector<RegisterRead> RegisterReads(const RegisterGroup& group, const std::vector<RegisterDefinition>& definitions,
                                        std::string_view registerType) {
  // The second registers of 32-bit values: a request must not start at one.
  std::set<uint32_t> secondHalves;
  for (const RegisterDefinition& d : definitions) {
    if (d.RegisterType == registerType && isWide(d.DataType)) secondHalves.insert(uint32_t{d.Address} + 1);
  }
  std::vector<RegisterRead> reads;
  for (size_t done = 0; done < group.size();) {
    const uint32_t first = group[done];
    size_t count = std::min(group.size() - done, modbus::kMaxReadRegisters);
    // An address inside a group occurs nowhere else, so no two 32-bit values
    // overlap there: moving the cut back to the start of the value it would
    // split always suffices.
    while (done + count < group.size() && count > 1 && secondHalves.contains(first + static_cast<uint32_t>(count))) {
      --count;
    }
    reads.push_back({first, count});
    done += count;
  }
  return reads;
}

// ---- Reader -----------------------------------------------------------------

std::optional<double> Reader::real(const Slot& slot) {
  // The lambdas supply what differs between real numbers and counters; the handling of slots and
  // calculations is shared in calculated.
  auto read = [this](const ModbusValue& v) { return realValue(v); };
  auto combine = [](double a, double b, bool sum) -> Result<double> { return sum ? a + b : a - b; };
  std::optional<double> value = kept(calculated<double>(slot, read, combine));
  // A NaN or an infinity, from a float register or from scaling, counts as "not measured" and not
  // as an error, so it does not fail the rest of the reading.
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<int64_t> Reader::whole(const Slot& slot) {
  auto read = [this](const ModbusValue& v) { return wholeValue(v); };
  auto combine = [](int64_t a, int64_t b, bool sum) -> Result<int64_t> {
    int64_t out = 0;
    // Counters are combined in exact 64-bit arithmetic, and an overflow becomes an error. The
    // floating-point result serves the message alone.
    if (sum ? __builtin_add_overflow(a, b, &out) : __builtin_sub_overflow(a, b, &out)) {
      const double exact =
          sum ? static_cast<double>(a) + static_cast<double>(b) : static_cast<double>(a) - static_cast<double>(b);
      return fail(fmt::format("value {} out of range for a counter", json::formatGeneral(exact)));
    }
    return out;
  };
  return kept(calculated<int64_t>(slot, read, combine));
}

// Files an error and returns no value, so that decoding goes on with the next slot and the final
// message can list every failure. An empty result without an entry in errors_ means that the slot
// is not configured or that its value was not finite.
template <class T>
std::optional<T> Reader::kept(Result<std::optional<T>> value) {
  if (!value) {
    errors_.push_back(value.error());
    return std::nullopt;
  }
  return *value;
}

// Has three outcomes: an empty optional for a slot that is not filled in, a value, or an error.
// Callers must keep the first and the last apart, since only an error fails the reading.
template <class T, class ReadValue, class Combine>
Result<std::optional<T>> Reader::calculated(const Slot& slot, ReadValue& read, Combine& combine) {
  if (!slot || !slot->Calculation || !slot->Value1) return std::optional<T>();
  const std::string& calculation = *slot->Calculation;
  if (calculation == kNone) {
    Result<T> v = read(*slot->Value1);
    if (!v) return fail(v.error());
    return std::optional<T>(*v);
  }
  // Any calculation other than none needs two operands. A missing one is an error, not a zero,
  // because a partial sum would look like a real measurement.
  if (!slot->Value2) return fail(fmt::format("missing value 2 for calculation: {}", calculation));
  Result<T> v1 = read(*slot->Value1);
  if (!v1) return fail("modbus value 1", v1.error());
  Result<T> v2 = read(*slot->Value2);
  if (!v2) return fail("modbus value 2", v2.error());
  if (calculation != kSum && calculation != kDifference) {
    return fail(fmt::format("unknown calculation: {}", calculation));
  }
  Result<T> result = combine(*v1, *v2, calculation == kSum);
  if (!result) return fail(result.error());
  return std::optional<T>(*result);
}

// A real quantity: read, converted and scaled.
Result<double> Reader::realValue(const ModbusValue& v) {
  auto value = readReal(v.Register, v.RegisterType, v.DataType);
  if (!value || !v.Scaling) return value;
  const Scaling& s = *v.Scaling;
  // With base 10 and exponent -1, a raw 2305 becomes about 230.5.
  if (s.Type == kFixed) return *value * std::pow(static_cast<double>(s.Base), static_cast<double>(s.Exponent));
  if (s.Type == kRegister) {
    auto exponent = readReal(s.Register, s.RegisterType, s.DataType);
    if (!exponent) return fail("read scaling factor", exponent.error());
    // The register holds the exponent, not the factor. As int16 it can be negative: 0xFFFE reads
    // as -2, which with base 10 divides by 100.
    return *value * std::pow(static_cast<double>(s.Base), *exponent);
  }
  return value;
}

// A counter: read, converted and scaled.
Result<int64_t> Reader::wholeValue(const ModbusValue& v) {
  auto value = readWhole(v.Register, v.RegisterType, v.DataType);
  if (!value || !v.Scaling) return value;
  const Scaling& s = *v.Scaling;
  if (s.Type == kFixed) {
    // Truncated before it multiplies: a factor below 1 makes the counter 0.
    const double factor = std::pow(static_cast<double>(s.Base), static_cast<double>(s.Exponent));
    // The factor is made whole first so that the multiplication stays in integers and large
    // counters lose no digits. Base 10 with exponent 3 gives 1000, and a count of 42 becomes
    // 42000.
    auto whole = registers::WholeCount(factor);
    if (!whole) return fail(fmt::format("scaling factor {} out of range for a counter", json::formatGeneral(factor)));
    return multiplied(*value, *whole);
  }
  if (s.Type == kRegister) {
    auto factor = readWhole(s.Register, s.RegisterType, s.DataType);
    if (!factor) return fail("read scaling factor", factor.error());
    return multiplied(*value, *factor);
  }
  return value;
}

// A register as a real number: "uint32" is read as signed 32-bit too.
Result<double> Reader::readReal(uint16_t address, const std::string& registerType, const std::string& dataType) {
  auto value = [&]() -> Result<double> {
    auto raw = rawNumber(address, registerType, dataType);
    if (!raw) return fail(raw.error());
    if (dataType == kInt16) return static_cast<double>(static_cast<int16_t>(*raw));
    if (dataType == kUint16) return static_cast<double>(static_cast<uint16_t>(*raw));
    if (dataType == kInt32 || dataType == kUint32) return static_cast<double>(static_cast<int32_t>(*raw));
    // The 32 bits are reinterpreted, not converted: 0x43660000 is 230.0.
    if (dataType == kFloat32) return static_cast<double>(std::bit_cast<float>(*raw));
    return fail(fmt::format("unknown data type: {}", dataType));
  }();
  if (!value) return fail("read as float64", value.error());
  return value;
}

// A register as a whole number: the integer types are unsigned, a float32 is
// truncated toward zero.
Result<int64_t> Reader::readWhole(uint16_t address, const std::string& registerType, const std::string& dataType) {
  auto value = [&]() -> Result<int64_t> {
    auto raw = rawNumber(address, registerType, dataType);
    if (!raw) return fail(raw.error());
    if (dataType == kInt16 || dataType == kUint16) return static_cast<int64_t>(static_cast<uint16_t>(*raw));
    if (dataType == kInt32 || dataType == kUint32) return static_cast<int64_t>(*raw);
    if (dataType == kFloat32) return toCounter(static_cast<double>(std::bit_cast<float>(*raw)));
    return fail(fmt::format("unknown data type: {}", dataType));
  }();
  if (!value) return fail("read as float64", value.error());
  return value;
}

// The register's bytes b0 b1 (with the next register's b2 b3
// for the 32-bit types) as one unsigned number. Together with the client's
// swap for "LITTLE_ENDIAN", a register always reads as its wire value; the
// first register is the high word for BIG_ENDIAN with HIGH_WORD_FIRST and for
// LITTLE_ENDIAN with anything but LOW_WORD_FIRST.
Result<uint32_t> Reader::rawNumber(uint16_t address, const std::string& registerType, const std::string& dataType) {
  auto bytes = bytesOf(address, registerType, dataType);
  if (!bytes) return fail("get modbus value data", bytes.error());
  const std::vector<uint8_t>& b = *bytes;
  const bool big = byteOrder_ == modbus::kBigEndian;
  // An unknown byte order decodes as 0 without an error, which is why InitAsync refuses such a
  // configuration.
  if (!big && byteOrder_ != modbus::kLittleEndian) return 0u;
  const auto msbFirst = [](uint32_t b0, uint32_t b1, uint32_t b2, uint32_t b3) {
    return b0 << 24 | b1 << 16 | b2 << 8 | b3;
  };
  // Stored bytes 12 34 (hex) give 0x1234 for big endian, and stored bytes 34 12 give the same
  // number for little endian.
  if (b.size() == 2) return big ? uint32_t{b[0]} << 8 | b[1] : uint32_t{b[1]} << 8 | b[0];
  if (big) {
    // The bytes 43 66 00 00 (hex) give 0x43660000 with the high word first. With the low word
    // first, the same number is expected as 00 00 43 66.
    return wordOrder_ == modbus::kHighWordFirst ? msbFirst(b[0], b[1], b[2], b[3]) : msbFirst(b[2], b[3], b[0], b[1]);
  }
  return wordOrder_ == modbus::kLowWordFirst ? msbFirst(b[3], b[2], b[1], b[0]) : msbFirst(b[1], b[0], b[3], b[2]);
}

Result<std::vector<uint8_t>> Reader::bytesOf(uint16_t address, const std::string& registerType,
                                             const std::string& dataType) const {
  // The plan covers input and holding registers only, so a template naming another register type
  // fails here when its value is decoded.
  auto type = data_.find(registerType);
  if (type == data_.end()) return fail(fmt::format("no data for register type {} found", registerType));
  const auto& registers = type->second;
  // A register that was not fetched comes back as an empty vector, which the length checks below
  // turn into an error.
  const auto at = [&](uint32_t a) {
    auto it = registers.find(a);
    return it == registers.end() ? std::vector<uint8_t>() : it->second;
  };
  std::vector<uint8_t> bytes = at(address);
  if (bytes.size() != 2) {
    return fail(fmt::format("invalid data length for {} register {} (expected 2, got {})", registerType, address,
                            bytes.size()));
  }
  if (isWide(dataType)) {
    // The sum is formed in 32 bits, so the neighbour of 65535 is looked up as 65536 and not as
    // register 0.
    const std::vector<uint8_t> next = at(uint32_t{address} + 1);
    bytes.insert(bytes.end(), next.begin(), next.end());
    if (bytes.size() != 4) {
      return fail(fmt::format("invalid data length for {} register {} (expected 4, got {})", registerType, address,
                              bytes.size()));
    }
  }
  return bytes;
}

// ---- Generic ----------------------------------------------------------------

Task<Result<void>> Generic::InitAsync(Context, RawJson raw) {
  auto params = json::decode<Params>(raw.text);
  if (!params) co_return fail("unmarshal JSON params", params.error());
  // Any other byte order would decode every value as 0.
  const std::string& byteOrder = params->Modbus.ByteOrder;
  if (byteOrder != modbus::kBigEndian && byteOrder != modbus::kLittleEndian) {
    std::string quoted;
    json::appendQuoted(quoted, byteOrder, false);
    co_return fail(
        fmt::format("unsupported byte order {}: {} or {}", quoted, modbus::kBigEndian, modbus::kLittleEndian));
  }
  auto client = modbus::NewModbusClient(params->Modbus);
  if (!client) co_return fail("new modbus client", client.error());
  // The template does not change after Init, so the read plan is worked out once here and reused
  // by each poll.
  const std::vector<RegisterDefinition> definitions = RegisterDefinitions(params->Template);
  groups_.clear();
  reads_.clear();
  // Both types get an entry even when the template uses just one. Polling then creates a byte map
  // for each, and an unused type simply has no requests.
  for (const char* type : {kInput, kHolding}) {
    groups_[type] = RegisterGroups(definitions, type);
    auto& reads = reads_[type];
    for (const RegisterGroup& group : groups_[type]) {
      const std::vector<RegisterRead> cut = RegisterReads(group, definitions, type);
      reads.insert(reads.end(), cut.begin(), cut.end());
    }
  }
  // Moved last, after every check and after the plan has been built from the template. byteOrder
  // refers into params and must not be used beyond this point.
  params_ = std::move(*params);
  client_ = std::move(*client);
  co_return Result<void>{};
}

// None of the template's slots describes the device's identity, so the record stays empty and no
// connection is opened.
Task<Result<DeviceMetadata>> Generic::GetDeviceMetadataAsync(Context) { co_return DeviceMetadata{}; }

Task<Result<DeviceState>> Generic::GetDeviceStateAsync(Context ctx) {
  auto session = co_await client_->open(ctx);
  if (!session) co_return fail("open modbus client", session.error());
  // The session's end closes the connection on every path; this client's
  // close cannot fail, so there is no close failure to log.

  RawData data;
  // All requests finish before any decoding starts, since a slot may combine registers from
  // different requests and even from different register types. One failed request gives up the
  // whole reading.
  for (const auto& [type, reads] : reads_) {
    const Table table = type == kHolding ? Table::Holding : Table::Input;
    auto& registers = data[type];
    for (const RegisterRead& read : reads) {
      if (auto r = co_await readRegisters(*session, table, read, registers); !r) {
        co_return fail("read register groups", wrap("read register group", r.error()));
      }
    }
  }
  // Everything needed is in memory by now; closing here keeps the connection from staying open
  // during decoding.
  session->close();

  const Template& t = params_.Template;
  // The Reader decodes from the fetched bytes alone and gathers its errors across all the calls
  // below, so they have to be checked after the last slot.
  Reader reader(data, params_.Modbus.ByteOrder, params_.Modbus.WordOrder);
  const std::optional<double> stateOfCharge = reader.real(t.Battery.StateOfCharge);
  ThreePhasePowerReading ac;
  ac.Voltage.L1N = reader.real(t.VoltageLineToNeutral.L1N);
  ac.Voltage.L2N = reader.real(t.VoltageLineToNeutral.L2N);
  ac.Voltage.L3N = reader.real(t.VoltageLineToNeutral.L3N);
  ac.Voltage.L1L2 = reader.real(t.VoltageLineToLine.L1L2);
  ac.Voltage.L1L3 = reader.real(t.VoltageLineToLine.L1L3);
  ac.Voltage.L2L3 = reader.real(t.VoltageLineToLine.L2L3);
  ac.Current.L1 = reader.real(t.Current.L1);
  ac.Current.L2 = reader.real(t.Current.L2);
  ac.Current.L3 = reader.real(t.Current.L3);
  // A meter may sign its currents by direction (a signed type, a difference);
  // a fuse carries the magnitude, and the direction stays in the power.
  ac.Current = phases::Magnitudes(ac.Current);
  ac.Power.L1 = reader.real(t.Power.L1);
  ac.Power.L2 = reader.real(t.Power.L2);
  ac.Power.L3 = reader.real(t.Power.L3);
  ac.Power.Total = reader.real(t.Power.Total);
  EnergyReading energy;
  energy.ImportL1 = reader.whole(t.EnergyImport.L1);
  energy.ImportL2 = reader.whole(t.EnergyImport.L2);
  energy.ImportL3 = reader.whole(t.EnergyImport.L3);
  energy.ImportTotal = reader.whole(t.EnergyImport.Total);
  energy.ExportL1 = reader.whole(t.EnergyExport.L1);
  energy.ExportL2 = reader.whole(t.EnergyExport.L2);
  energy.ExportL3 = reader.whole(t.EnergyExport.L3);
  energy.ExportTotal = reader.whole(t.EnergyExport.Total);
  energy.TotalL1 = reader.whole(t.EnergyTotal.L1);
  energy.TotalL2 = reader.whole(t.EnergyTotal.L2);
  energy.TotalL3 = reader.whole(t.EnergyTotal.L3);
  energy.Total = reader.whole(t.EnergyTotal.Total);

  // Readings with some slots failed are not passed on. The messages are joined, so one attempt
  // shows every faulty slot of the template.
  if (!reader.errors().empty()) {
    std::string joined;
    for (const Error& e : reader.errors()) {
      if (!joined.empty()) joined += "; ";
      joined += e.message();
    }
    co_return fail("read device state", wrap("get error", Error(std::move(joined))));
  }

  // Taken once, so that power, energy and state of charge carry the same time.
  const Timestamp now = Now();
  energy.Timestamp = now;
  DeviceState state;
  state.PowerReading = PowerReading{.AC = ac, .Timestamp = now};
  state.EnergyReading = energy;
  // Without a battery value in the template, the state of charge is reported as 0.
  state.StateOfCharge = StateOfCharge{.Value = stateOfCharge.value_or(0), .Timestamp = now};
  co_return state;
}

Task<Result<void>> Generic::ApplyTargetStateAsync(Context, TargetDeviceState) { co_return Result<void>{}; }

// Judges by the template alone, without contacting the device, and therefore needs InitAsync to
// have stored it. The test is the one the read plan uses.
Result<void> Generic::ReportsPhaseCurrents() const {
  const CurrentTemplate& current = params_.Template.Current;
  std::vector<const char*> missing;
  if (!measured(current.L1)) missing.push_back("L1");
  if (!measured(current.L2)) missing.push_back("L2");
  if (!measured(current.L3)) missing.push_back("L3");
  if (missing.empty()) return {};
  std::string phases = missing.front();
  for (size_t i = 1; i < missing.size(); ++i) {
    // The last name is joined with "and", the others with commas: "L1 and L3", or "L1, L2 and L3".
    phases += (i + 1 == missing.size() ? " and " : ", ") + std::string(missing[i]);
  }
  return fail("the template measures no current on " + phases);
}

}  // namespace loadwarden::driver::generic
