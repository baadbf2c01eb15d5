/*
 * Turns named values into the register contents of SunSpec models and chains them into one map.
 * Apart from the common block, which is appended in order, each registers() starts from a block
 * filled with 0xFFFF and writes its fields at fixed indexes, counted from the first data register
 * after the block's header. SunSpecMap appends the blocks behind its marker in the order of the
 * calls and notes where each begins. install() then writes the whole map to a device as holding
 * registers.
 */
#include "support/modbussunspec.h"

#include <bit>

namespace loadwarden::testing {
namespace {

uint16_t u(const std::optional<uint16_t>& v) { return v.value_or(kSunSpecNotImplementedU16); }
// The cast keeps the two's complement bits: -5 becomes 0xFFFB. A value set to -32768 looks the
// same as an unset one.
uint16_t s(const std::optional<int16_t>& v) {
  return v ? static_cast<uint16_t>(*v) : kSunSpecNotImplementedS16;
}
uint16_t sf(int16_t v) { return static_cast<uint16_t>(v); }

// Registers that no field writes keep this filler, so gaps in a model read as not implemented.
std::vector<uint16_t> blank(size_t length) { return std::vector<uint16_t>(length, kSunSpecNotImplementedU16); }

// Sets index i when the block is long enough for it, so short blocks can be built too.
void put(std::vector<uint16_t>& r, size_t i, uint16_t v) {
  if (i < r.size()) r[i] = v;
}
void put(std::vector<uint16_t>& r, size_t i, const std::vector<uint16_t>& values) {
  // Each word is checked by itself, so a value across the end is cut: in an inverter block of
  // length 23, index 22 gets the high word of wattHours and the low word is dropped.
  for (size_t k = 0; k < values.size(); ++k) put(r, i + k, values[k]);
}
// A counter the device does not keep is left as the block's filler.
template <class T>
void putCounter(std::vector<uint16_t>& r, size_t i, const std::optional<T>& v,
                std::vector<uint16_t> (*registers)(T)) {
  if (v) put(r, i, registers(*v));
}

}  // namespace

std::vector<uint16_t> sunspecText(std::string_view text, size_t registers) {
  std::vector<uint16_t> out(registers, 0);
  // Text that is too long is cut and short text leaves zeros: "SMA" in two registers gives 0x534D,
  // 0x4100.
  for (size_t i = 0; i < text.size() && i / 2 < registers; ++i) {
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended, which would
    // set the other half of the register too.
    const auto byte = static_cast<uint16_t>(static_cast<unsigned char>(text[i]));
    out[i / 2] |= i % 2 == 0 ? static_cast<uint16_t>(byte << 8) : byte;
  }
  return out;
}

// The casts keep the low 16 bits of each shift: 0x00012345 becomes 0x0001, 0x2345.
std::vector<uint16_t> sunspecAcc32(uint32_t value) {
  return {static_cast<uint16_t>(value >> 16), static_cast<uint16_t>(value)};
}

std::vector<uint16_t> sunspecAcc64(uint64_t value) {
  return {static_cast<uint16_t>(value >> 48), static_cast<uint16_t>(value >> 32), static_cast<uint16_t>(value >> 16),
          static_cast<uint16_t>(value)};
}

// Sends the bit pattern, not a rounded number: 1.0 is 0x3F800000, so 0x3F80, 0x0000.
std::vector<uint16_t> sunspecFloat32(float value) { return sunspecAcc32(std::bit_cast<uint32_t>(value)); }

std::vector<uint16_t> CommonBlock::registers() const {
  std::vector<uint16_t> r;
  // The order and sizes here are the layout: the texts fill 16 + 16 + 8 + 8 + 16 = 64 registers,
  // which puts the device address at index 64 and the pad at 65.
  for (const auto& [text, size] : {std::pair<const std::string&, size_t>{manufacturer, 16},
                                   {model, 16}, {options, 8}, {version, 8}, {serialNumber, 16}}) {
    const auto part = sunspecText(text, size);
    r.insert(r.end(), part.begin(), part.end());
  }
  r.push_back(deviceAddress);
  r.push_back(0x8000);  // pad
  // A length of 65 cuts off the pad again; one above 66 adds zeros.
  r.resize(length, 0);
  return r;
}

std::vector<uint16_t> InverterBlock::registers() const {
  auto r = blank(length);
  put(r, 0, u(amps));
  put(r, 1, u(ampsA));
  put(r, 2, u(ampsB));
  put(r, 3, u(ampsC));
  put(r, 4, sf(ampsSf));
  put(r, 5, u(voltageAB));
  put(r, 6, u(voltageBC));
  put(r, 7, u(voltageCA));
  put(r, 8, u(voltageAN));
  put(r, 9, u(voltageBN));
  put(r, 10, u(voltageCN));
  put(r, 11, sf(voltageSf));
  put(r, 12, s(watts));
  put(r, 13, sf(wattsSf));
  put(r, 14, u(hz));
  put(r, 15, sf(hzSf));
  // Takes indexes 22 and 23; when unset, both stay 0xFFFF.
  putCounter(r, 22, wattHours, sunspecAcc32);
  put(r, 24, sf(wattHoursSf));
  put(r, 31, s(cabinetTemp));
  put(r, 35, sf(tempSf));
  return r;
}

// Unlike in the inverter block, currents, voltages and frequency are signed here, so unset ones
// read 0x8000 instead of 0xFFFF.
std::vector<uint16_t> MeterBlock::registers() const {
  auto r = blank(length);
  put(r, 0, s(amps));
  put(r, 1, s(ampsA));
  put(r, 2, s(ampsB));
  put(r, 3, s(ampsC));
  put(r, 4, sf(ampsSf));
  put(r, 5, s(voltageLN));
  put(r, 6, s(voltageAN));
  put(r, 7, s(voltageBN));
  put(r, 8, s(voltageCN));
  put(r, 9, s(voltageLL));
  put(r, 10, s(voltageAB));
  put(r, 11, s(voltageBC));
  put(r, 12, s(voltageCA));
  put(r, 13, sf(voltageSf));
  put(r, 14, s(hz));
  put(r, 15, sf(hzSf));
  put(r, 16, s(watts));
  put(r, 17, s(wattsA));
  put(r, 18, s(wattsB));
  put(r, 19, s(wattsC));
  put(r, 20, sf(wattsSf));
  putCounter(r, 36, exportedWh, sunspecAcc32);
  putCounter(r, 44, importedWh, sunspecAcc32);
  put(r, 52, sf(energySf));
  return r;
}

std::vector<uint16_t> FloatMeterBlock::registers() const {
  auto r = blank(length);
  size_t i = 0;
  // The order of this list is the layout: 17 floats of two registers fill indexes 0 to 33, with hz
  // at 24 and watts at 26. Unset values are written as NaN, and the 0xFFFF filler in the gaps is a
  // NaN as well when read as a float.
  for (float v : {amps, ampsA, ampsB, ampsC, voltageLN, voltageAN, voltageBN, voltageCN, voltageLL, voltageAB,
                  voltageBC, voltageCA, hz, watts, wattsA, wattsB, wattsC}) {
    put(r, i, sunspecFloat32(v));
    i += 2;
  }
  put(r, 58, sunspecFloat32(exportedWh));
  put(r, 66, sunspecFloat32(importedWh));
  return r;
}

std::vector<uint16_t> MeasurementsBlock::registers() const {
  auto r = blank(44);
  // The four words take indexes 3 to 6.
  putCounter(r, 3, wattHours, sunspecAcc64);
  return r;
}

std::vector<uint16_t> StorageBlock::registers() const {
  auto r = blank(length);
  put(r, 0, u(maxCharge));
  put(r, 1, u(chargeRate));
  put(r, 2, u(dischargeRate));
  // Written as it is, with no unset state: the default is a real 0.
  put(r, 3, storageControl);
  put(r, 5, u(minimumReserve));
  put(r, 6, u(chargeState));
  put(r, 7, u(storageAvailable));
  put(r, 8, u(batteryVoltage));
  put(r, 16, sf(maxChargeSf));
  put(r, 17, sf(rateSf));
  put(r, 19, sf(reserveSf));
  put(r, 20, sf(chargeStateSf));
  put(r, 21, sf(availableSf));
  put(r, 22, sf(batteryVoltageSf));
  return r;
}

SunSpecMap::SunSpecMap(uint16_t start) : start_(start), registers_{0x5375, 0x6E53} {}

SunSpecMap& SunSpecMap::model(uint16_t id, const std::vector<uint16_t>& data) {
  return block(id, static_cast<uint16_t>(data.size()), data);
}

SunSpecMap& SunSpecMap::block(uint16_t id, uint16_t length, const std::vector<uint16_t>& data) {
  // Taken before the header is appended, so it is the address of the id register. From 40000 the
  // first block is at 40002; with 66 data registers it takes 68, and the next is at 40070.
  offsets_.push_back(static_cast<uint16_t>(start_ + registers_.size()));
  registers_.push_back(id);
  // Not checked against data, so a test can build a block whose stated length is wrong.
  registers_.push_back(length);
  registers_.insert(registers_.end(), data.begin(), data.end());
  return *this;
}

// Goes through block(), so the end block has an offset for offsetOf() too.
SunSpecMap& SunSpecMap::end() { return block(0xFFFF, 0); }

// Leaves the map unchanged, so one map can be installed for several units or devices.
void SunSpecMap::install(ModbusDevice& device, uint8_t unit) const { device.setHolding(unit, start_, registers_); }

}  // namespace loadwarden::testing
