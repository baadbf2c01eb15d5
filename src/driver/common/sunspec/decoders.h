// Decoders of the SunSpec models the program uses: the common model
// (identity), the integer inverter models, the integer and float meter models
// and the basic storage controls. A decoder reads its model block in one
// request, opening and closing the client around it, and keeps nothing
// between reads. Its Read task holds the client and a copy of the model, not
// the decoder: it may be awaited after a temporary decoder is gone, but not
// after the client. Each field is read with the sign its model gives it, and is
// absent where the device reports its "not implemented" marker: 0xFFFF for an
// unsigned field, 0x8000 for a signed one or for a scale factor, NaN for a
// float.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "driver/common/modbus/client.h"
#include "driver/common/sunspec/models.h"

namespace loadwarden::driver::sunspec {

// value × 10^sf; absent for the markers 0xFFFF and 0x8000, for a scale
// factor that is not implemented (−32768: without it the value has no unit,
// and 0 in its place would be a reading of nothing drawn), and when the
// product is no finite number: some devices leave 0x7FFF in an unused scale
// factor register, and one infinite current makes the whole site balance
// infinite.
std::optional<double> ToScaledUint16(uint16_t value, int16_t sf);
// value × 10^sf; absent for the marker −32768, for a scale factor that is not
// implemented, and for a product that is no finite number.
std::optional<double> ToScaledInt16(int16_t value, int16_t sf);
// Two bytes per register, high byte first, NUL bytes stripped from both ends.
std::string ToString(std::span<const uint16_t> registers);

// Model 1.
class Common {
 public:
  struct Data {
    std::string Manufacturer;
    std::string Model;
    std::string Options;
    std::string Version;
    std::string SerialNumber;
    bool operator==(const Data&) const = default;
  };

  Common(modbus::Client& client, InformationModel model) : client_(client), model_(std::move(model)) {}
  Task<Result<Data>> Read(Context ctx) const;

 private:
  modbus::Client& client_;
  InformationModel model_;
};

// Models 101, 102 and 103.
class Inverter {
 public:
  struct Data {
    std::optional<double> Amps;
    std::optional<double> AmpsPhaseA;
    std::optional<double> AmpsPhaseB;
    std::optional<double> AmpsPhaseC;
    std::optional<double> PhaseVoltageAB;
    std::optional<double> PhaseVoltageBC;
    std::optional<double> PhaseVoltageCA;
    std::optional<double> PhaseVoltageAN;
    std::optional<double> PhaseVoltageBN;
    std::optional<double> PhaseVoltageCN;
    std::optional<double> Watts;
    std::optional<double> Hz;
    std::optional<double> CabinetTemp;
    bool operator==(const Data&) const = default;
  };

  Inverter(modbus::Client& client, InformationModel model) : client_(client), model_(std::move(model)) {}
  Task<Result<Data>> Read(Context ctx) const;

 private:
  modbus::Client& client_;
  InformationModel model_;
};

// Models 201, 202, 203 and 204 (integers and scale factors). Their currents
// and voltages are signed: a meter may sign its currents by the direction
// of the flow.
class Meter {
 public:
  struct Data {
    std::optional<double> Amps;
    std::optional<double> AmpsPhaseA;
    std::optional<double> AmpsPhaseB;
    std::optional<double> AmpsPhaseC;
    std::optional<double> Voltage;
    std::optional<double> PhaseVoltageAB;
    std::optional<double> PhaseVoltageBC;
    std::optional<double> PhaseVoltageCA;
    std::optional<double> PhaseVoltageAN;
    std::optional<double> PhaseVoltageBN;
    std::optional<double> PhaseVoltageCN;
    std::optional<double> Power;
    std::optional<double> PowerPhaseA;
    std::optional<double> PowerPhaseB;
    std::optional<double> PowerPhaseC;
    bool operator==(const Data&) const = default;
  };

  Meter(modbus::Client& client, InformationModel model) : client_(client), model_(std::move(model)) {}
  Task<Result<Data>> Read(Context ctx) const;

 private:
  modbus::Client& client_;
  InformationModel model_;
};

// Models 211, 212, 213 and 214: the same quantities as 32-bit floats. Only
// the registers up to the phase powers are read; the whole model (124
// registers) does not fit in one request.
class FloatMeter {
 public:
  using Data = Meter::Data;

  FloatMeter(modbus::Client& client, InformationModel model) : client_(client), model_(std::move(model)) {}
  Task<Result<Data>> Read(Context ctx) const;

 private:
  modbus::Client& client_;
  InformationModel model_;
};

// 1 when the storage control register holds exactly 1, else 0.
using StorageControl = uint16_t;

// Model 124.
class BasicStorageControls {
 public:
  struct Data {
    std::optional<double> MaximumCharge;
    std::optional<double> MaximumChargingRate;
    std::optional<double> MaximumDischargeRate;
    sunspec::StorageControl StorageControl = 0;
    std::optional<double> MinimumReserve;
    std::optional<double> ChargeState;
    std::optional<double> StorageAvailable;
    std::optional<double> InternalBatteryVoltage;
    bool operator==(const Data&) const = default;
  };

  BasicStorageControls(modbus::Client& client, InformationModel model)
      : client_(client), model_(std::move(model)) {}
  Task<Result<Data>> Read(Context ctx) const;

 private:
  modbus::Client& client_;
  InformationModel model_;
};

}  // namespace loadwarden::driver::sunspec
