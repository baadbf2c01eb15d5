// The generic template meter (driver type "GENERIC"): any Modbus TCP or RTU
// meter, read by a register template in the device's parameters instead of
// code for the model. For each quantity the template says which registers
// hold it, how they are decoded and scaled, and whether two values are added
// or subtracted. Read-only, and neither controllable nor given current.
//
// The registers of one type are fetched in groups of consecutive addresses,
// one request per group (a group longer than 125 registers in requests of at
// most 125, cut between values, never inside one), the connection opened for
// each poll and closed after it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/common/modbus/client.h"
#include "driver/common/modbus/params.h"
#include "driver/driver.h"

namespace loadwarden::driver::generic {

// Register types, data types, calculations and scaling types are compared
// exactly, case included.
inline constexpr const char* kHolding = "holding";
inline constexpr const char* kInput = "input";

inline constexpr const char* kInt16 = "int16";
inline constexpr const char* kUint16 = "uint16";
inline constexpr const char* kInt32 = "int32";
inline constexpr const char* kUint32 = "uint32";
inline constexpr const char* kFloat32 = "float32";

inline constexpr const char* kNone = "none";
inline constexpr const char* kSum = "sum";
inline constexpr const char* kDifference = "difference";

inline constexpr const char* kFixed = "fixed";
inline constexpr const char* kRegister = "register";

// How a raw number is scaled. "fixed": by base^exponent; "register": by
// base^(the register's value) for real quantities, by the register's value
// itself for counters. Any other type (none, absent) leaves it unchanged.
struct Scaling {
  std::string Type;
  int64_t Base = 0;
  int64_t Exponent = 0;
  uint16_t Register = 0;
  std::string RegisterType;
  std::string DataType;
};

// One register (two for the 32-bit data types: this one and the next).
struct ModbusValue {
  uint16_t Register = 0;     // the protocol address, counted from 0
  std::string RegisterType;  // kHolding or kInput
  std::string DataType;      // kInt16, kUint16, kInt32, kUint32 or kFloat32
  std::optional<generic::Scaling> Scaling;
};

// A quantity: value 1 alone ("none"), or value 1 plus or minus value 2.
// Without a calculation or a value 1 the quantity is not measured.
struct CalculatedValue {
  std::optional<std::string> Calculation;  // kNone, kSum or kDifference
  std::optional<ModbusValue> Value1;
  std::optional<ModbusValue> Value2;
};

using Slot = std::optional<CalculatedValue>;

// The three phases and their total: the powers and each of the energies.
struct PhasesAndTotalTemplate {
  Slot L1, L2, L3, Total;
};

struct VoltageLineToNeutralTemplate {
  Slot L1N, L2N, L3N;
};

struct VoltageLineToLineTemplate {
  Slot L1L2, L1L3, L2L3;
};

struct CurrentTemplate {
  Slot L1, L2, L3;
};

struct BatteryTemplate {
  Slot StateOfCharge;
};

// The 26 slots; powers, voltages, currents and the state of charge are real
// numbers, the energies whole numbers.
struct Template {
  PhasesAndTotalTemplate Power;
  VoltageLineToNeutralTemplate VoltageLineToNeutral;
  VoltageLineToLineTemplate VoltageLineToLine;
  CurrentTemplate Current;
  PhasesAndTotalTemplate EnergyImport;
  PhasesAndTotalTemplate EnergyExport;
  PhasesAndTotalTemplate EnergyTotal;
  BatteryTemplate Battery;
};

struct Params {
  // Its ByteOrder ("BIG_ENDIAN" or "LITTLE_ENDIAN", nothing else) and
  // WordOrder also say how the template's registers are decoded.
  modbus::Params Modbus;
  generic::Template Template;
};

template <class V>
void describe(V& v, Scaling& r) {
  v.field("type", r.Type);
  v.field("base", r.Base);
  v.field("exponent", r.Exponent);
  v.field("register", r.Register);
  v.field("registerType", r.RegisterType);
  v.field("dataType", r.DataType);
}

template <class V>
void describe(V& v, ModbusValue& r) {
  v.field("register", r.Register);
  v.field("registerType", r.RegisterType);
  v.field("dataType", r.DataType);
  v.field("scaling", r.Scaling);
}

template <class V>
void describe(V& v, CalculatedValue& r) {
  v.field("calculation", r.Calculation);
  v.field("value1", r.Value1);
  v.field("value2", r.Value2);
}

template <class V>
void describe(V& v, PhasesAndTotalTemplate& r) {
  v.field("l1", r.L1);
  v.field("l2", r.L2);
  v.field("l3", r.L3);
  v.field("total", r.Total);
}

template <class V>
void describe(V& v, VoltageLineToNeutralTemplate& r) {
  v.field("l1n", r.L1N);
  v.field("l2n", r.L2N);
  v.field("l3n", r.L3N);
}

template <class V>
void describe(V& v, VoltageLineToLineTemplate& r) {
  v.field("l1l2", r.L1L2);
  v.field("l1l3", r.L1L3);
  v.field("l2l3", r.L2L3);
}

template <class V>
void describe(V& v, CurrentTemplate& r) {
  v.field("l1", r.L1);
  v.field("l2", r.L2);
  v.field("l3", r.L3);
}

template <class V>
void describe(V& v, BatteryTemplate& r) {
  v.field("stateOfCharge", r.StateOfCharge);
}

template <class V>
void describe(V& v, Template& r) {
  v.field("power", r.Power);
  v.field("voltageLineToNeutral", r.VoltageLineToNeutral);
  v.field("voltageLineToLine", r.VoltageLineToLine);
  v.field("current", r.Current);
  v.field("energyImport", r.EnergyImport);
  v.field("energyExport", r.EnergyExport);
  v.field("energyTotal", r.EnergyTotal);
  v.field("battery", r.Battery);
}

template <class V>
void describe(V& v, Params& r) {
  v.field("modbus", r.Modbus);
  v.field("template", r.Template);
}

// One register the template reads: (address, register type, data type).
struct RegisterDefinition {
  uint16_t Address = 0;
  std::string RegisterType;
  std::string DataType;
  bool operator==(const RegisterDefinition&) const = default;
};

// The registers of the template's measured slots, the 26 slots in the order
// of the template (power, voltages line to neutral and line to line, current,
// the three energies, battery); per slot value 1, its scaling register, then
// value 2 and its scaling register where the calculation uses value 2.
std::vector<RegisterDefinition> RegisterDefinitions(const Template& t);

// The addresses of the definitions of this register type (address + 1 too for
// the 32-bit data types), ascending, cut into runs of consecutive addresses.
// A repeated address starts a new run, so [10, 11] and [11, 12] may both be
// fetched. Addresses are 32-bit: a 32-bit value at 65535 reaches 65536.
using RegisterGroup = std::vector<uint32_t>;
std::vector<RegisterGroup> RegisterGroups(const std::vector<RegisterDefinition>& definitions,
                                          std::string_view registerType);

// One read request: Count registers from First on.
struct RegisterRead {
  uint32_t First = 0;
  size_t Count = 0;
  bool operator==(const RegisterRead&) const = default;
};

// The requests that fetch a group of this register type: as few as the limit
// of 125 registers a request allows, each cut where no value of the
// definitions spans the cut. The two registers of a 32-bit value then always
// come from one answer, never one from before and one from after the meter
// updated it.
std::vector<RegisterRead> RegisterReads(const RegisterGroup& group, const std::vector<RegisterDefinition>& definitions,
                                        std::string_view registerType);

// The bytes of one poll: register type → address → that register's two bytes
// as the Modbus client delivered them (for "LITTLE_ENDIAN" swapped within the
// register). Addresses are 32-bit, like the groups'.
using RawData = std::map<std::string, std::map<uint32_t, std::vector<uint8_t>>, std::less<>>;

// Decodes the slots of one poll from its raw data. A slot that is not
// measured is absent; a slot that fails is absent too, and its error is kept
// in the order the slots were decoded.
class Reader {
 public:
  // The texts as they stand in the "modbus" parameters. Only "BIG_ENDIAN"
  // and "LITTLE_ENDIAN" decode; any other byte order gives 0 for every value
  // (the driver refuses such parameters at Init).
  Reader(const RawData& data, std::string_view byteOrder, std::string_view wordOrder)
      : data_(data), byteOrder_(byteOrder), wordOrder_(wordOrder) {}

  // A power, voltage, current or the state of charge. A result that is NaN
  // or infinite (a device's "not available", an overflow of the scaling) is
  // absent, without an error.
  std::optional<double> real(const Slot& slot);
  // An energy counter. A value beyond a 64-bit integer fails the slot.
  std::optional<int64_t> whole(const Slot& slot);

  const std::vector<Error>& errors() const { return errors_; }

 private:
  template <class T, class ReadValue, class Combine>
  Result<std::optional<T>> calculated(const Slot& slot, ReadValue& read, Combine& combine);
  template <class T>
  std::optional<T> kept(Result<std::optional<T>> value);
  Result<double> realValue(const ModbusValue& v);
  Result<int64_t> wholeValue(const ModbusValue& v);
  Result<double> readReal(uint16_t address, const std::string& registerType, const std::string& dataType);
  Result<int64_t> readWhole(uint16_t address, const std::string& registerType, const std::string& dataType);
  Result<uint32_t> rawNumber(uint16_t address, const std::string& registerType, const std::string& dataType);
  Result<std::vector<uint8_t>> bytesOf(uint16_t address, const std::string& registerType,
                                       const std::string& dataType) const;

  const RawData& data_;
  std::string_view byteOrder_;
  std::string_view wordOrder_;
  std::vector<Error> errors_;
};

class Generic final : public LoopDriver {
 public:
  Task<Result<void>> ApplyTargetStateAsync(Context ctx, TargetDeviceState target) override;
  bool DistributeCurrent() const override { return false; }
  Task<Result<DeviceMetadata>> GetDeviceMetadataAsync(Context ctx) override;
  Task<Result<DeviceState>> GetDeviceStateAsync(Context ctx) override;
  Task<Result<void>> InitAsync(Context ctx, RawJson params) override;
  bool IsControllable() const override { return false; }
  // Only with a current register for each of the three phases.
  Result<void> ReportsPhaseCurrents() const override;

  // The groups Init derived, by register type ("holding", "input").
  const std::map<std::string, std::vector<RegisterGroup>, std::less<>>& registerGroups() const { return groups_; }

 private:
  // Set by Init and only read afterwards; the client guards itself, and each
  // poll keeps its raw data and decoding to itself.
  Params params_;
  std::unique_ptr<modbus::Client> client_;
  std::map<std::string, std::vector<RegisterGroup>, std::less<>> groups_;
  // The requests of every group, by register type, in the groups' order.
  std::map<std::string, std::vector<RegisterRead>, std::less<>> reads_;
};

}  // namespace loadwarden::driver::generic
