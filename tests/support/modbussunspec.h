// SunSpec register maps for the Modbus test servers: a marker, model blocks
// and an end block, built from a few named values.
//
//   SunSpecMap map(40000);
//   map.model(1, CommonBlock{.manufacturer = "SMA", .model = "STP"}.registers())
//      .model(103, InverterBlock{.ampsA = 21, .watts = 1500}.registers())
//      .end();
//   map.install(server, 1);
//
// A value left unset holds the "not implemented" marker of its kind (0xFFFF
// unsigned, 0x8000 signed, NaN float); scale factors default to 0. Each
// field has the sign its model gives it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/modbusdevice.h"

namespace loadwarden::testing {

inline constexpr uint16_t kSunSpecNotImplementedU16 = 0xFFFF;
inline constexpr uint16_t kSunSpecNotImplementedS16 = 0x8000;

// Text in `registers` registers, two bytes each, high byte first, NUL-padded.
std::vector<uint16_t> sunspecText(std::string_view text, size_t registers);
// An acc32 or acc64 counter (or a float32), high word first.
std::vector<uint16_t> sunspecAcc32(uint32_t value);
std::vector<uint16_t> sunspecAcc64(uint64_t value);
std::vector<uint16_t> sunspecFloat32(float value);

// Model 1: 66 data registers unless `length` says otherwise (65: devices
// built before the pad register was added end with the device address).
struct CommonBlock {
  std::string manufacturer;
  std::string model;
  std::string options;
  std::string version;
  std::string serialNumber;
  uint16_t deviceAddress = 1;
  size_t length = 66;
  std::vector<uint16_t> registers() const;
};

// Models 101 to 103: 50 data registers unless `length` says otherwise.
struct InverterBlock {
  std::optional<uint16_t> amps, ampsA, ampsB, ampsC;
  int16_t ampsSf = 0;
  std::optional<uint16_t> voltageAB, voltageBC, voltageCA, voltageAN, voltageBN, voltageCN;
  int16_t voltageSf = 0;
  std::optional<int16_t> watts;
  int16_t wattsSf = 0;
  std::optional<uint16_t> hz;
  int16_t hzSf = 0;
  std::optional<uint32_t> wattHours;  // acc32
  int16_t wattHoursSf = 0;
  std::optional<int16_t> cabinetTemp;
  int16_t tempSf = 0;
  size_t length = 50;
  std::vector<uint16_t> registers() const;
};

// Models 201 to 204: 105 data registers unless `length` says otherwise.
struct MeterBlock {
  std::optional<int16_t> amps, ampsA, ampsB, ampsC;
  int16_t ampsSf = 0;
  std::optional<int16_t> voltageLN, voltageAN, voltageBN, voltageCN;
  std::optional<int16_t> voltageLL, voltageAB, voltageBC, voltageCA;
  int16_t voltageSf = 0;
  std::optional<int16_t> hz;
  int16_t hzSf = 0;
  std::optional<int16_t> watts, wattsA, wattsB, wattsC;
  int16_t wattsSf = 0;
  std::optional<uint32_t> exportedWh, importedWh;  // acc32
  int16_t energySf = 0;
  size_t length = 105;
  std::vector<uint16_t> registers() const;
};

// Models 211 to 214: 124 data registers of 32-bit floats unless `length`
// says otherwise.
struct FloatMeterBlock {
  static constexpr float kNotImplemented = std::numeric_limits<float>::quiet_NaN();
  float amps = kNotImplemented, ampsA = kNotImplemented, ampsB = kNotImplemented, ampsC = kNotImplemented;
  float voltageLN = kNotImplemented, voltageAN = kNotImplemented, voltageBN = kNotImplemented,
        voltageCN = kNotImplemented;
  float voltageLL = kNotImplemented, voltageAB = kNotImplemented, voltageBC = kNotImplemented,
        voltageCA = kNotImplemented;
  float hz = kNotImplemented;
  float watts = kNotImplemented, wattsA = kNotImplemented, wattsB = kNotImplemented, wattsC = kNotImplemented;
  float exportedWh = kNotImplemented, importedWh = kNotImplemented;
  size_t length = 124;
  std::vector<uint16_t> registers() const;
};

// Model 122 (measurements and status): 44 data registers, the lifetime
// energy an acc64 counter.
struct MeasurementsBlock {
  std::optional<uint64_t> wattHours;
  std::vector<uint16_t> registers() const;
};

// Model 124: 24 data registers unless `length` says otherwise.
struct StorageBlock {
  std::optional<uint16_t> maxCharge;
  std::optional<uint16_t> chargeRate, dischargeRate;
  uint16_t storageControl = 0;
  std::optional<uint16_t> minimumReserve;
  std::optional<uint16_t> chargeState;
  std::optional<uint16_t> storageAvailable;
  std::optional<uint16_t> batteryVoltage;
  int16_t maxChargeSf = 0, rateSf = 0, reserveSf = 0, chargeStateSf = 0, availableSf = 0, batteryVoltageSf = 0;
  size_t length = 24;
  std::vector<uint16_t> registers() const;
};

class SunSpecMap {
 public:
  // The marker "SunS" at `start`; blocks follow from start + 2.
  explicit SunSpecMap(uint16_t start = 40000);

  // A block whose length register is the number of data registers given.
  SunSpecMap& model(uint16_t id, const std::vector<uint16_t>& data);
  // A block with any length register and any data after it.
  SunSpecMap& block(uint16_t id, uint16_t length, const std::vector<uint16_t>& data = {});
  // The end block: id 0xFFFF, length 0.
  SunSpecMap& end();

  uint16_t start() const { return start_; }
  // The header address of the n-th block added (0 is the first after the marker).
  uint16_t offsetOf(size_t block) const { return offsets_.at(block); }
  // Marker and blocks, from `start` on.
  const std::vector<uint16_t>& registers() const { return registers_; }
  // Sets the registers as holding registers of `unit`.
  void install(ModbusDevice& device, uint8_t unit) const;

 private:
  uint16_t start_;
  std::vector<uint16_t> registers_;
  std::vector<uint16_t> offsets_;
};

}  // namespace loadwarden::testing
