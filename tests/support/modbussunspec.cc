#include "support/modbussunspec.h"

namespace loadwarden::testing {
namespace {

uint16_t u(const std::optional<uint16_t>& v) { return v.value_or(kSunSpecNotImplementedU16); }
uint16_t s(const std::optional<int16_t>& v) {
  return v ? static_cast<uint16_t>(*v) : kSunSpecNotImplementedS16;
}
uint16_t sf(int16_t v) { return static_cast<uint16_t>(v); }

std::vector<uint16_t> blank(size_t length) { return std::vector<uint16_t>(length, kSunSpecNotImplementedU16); }

// Sets index i when the block is long enough for it, so short blocks can be built too.
void put(std::vector<uint16_t>& r, size_t i, uint16_t v) {
  if (i < r.size()) r[i] = v;
}

}  // namespace

std::vector<uint16_t> sunspecText(std::string_view text, size_t registers) {
  std::vector<uint16_t> out(registers, 0);
  for (size_t i = 0; i < text.size() && i / 2 < registers; ++i) {
    const auto byte = static_cast<uint16_t>(static_cast<unsigned char>(text[i]));
    out[i / 2] |= i % 2 == 0 ? static_cast<uint16_t>(byte << 8) : byte;
  }
  return out;
}

std::vector<uint16_t> CommonBlock::registers() const {
  std::vector<uint16_t> r;
  for (const auto& [text, size] : {std::pair<const std::string&, size_t>{manufacturer, 16},
                                   {model, 16}, {options, 8}, {version, 8}, {serialNumber, 16}}) {
    const auto part = sunspecText(text, size);
    r.insert(r.end(), part.begin(), part.end());
  }
  r.push_back(deviceAddress);
  r.push_back(0x8000);  // pad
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
  put(r, 31, u(cabinetTemp));
  put(r, 35, sf(tempSf));
  return r;
}

std::vector<uint16_t> MeterBlock::registers() const {
  auto r = blank(length);
  put(r, 0, u(amps));
  put(r, 1, u(ampsA));
  put(r, 2, u(ampsB));
  put(r, 3, u(ampsC));
  put(r, 4, sf(ampsSf));
  put(r, 5, u(voltageLN));
  put(r, 6, u(voltageAN));
  put(r, 7, u(voltageBN));
  put(r, 8, u(voltageCN));
  put(r, 9, u(voltageLL));
  put(r, 10, u(voltageAB));
  put(r, 11, u(voltageBC));
  put(r, 12, u(voltageCA));
  put(r, 13, sf(voltageSf));
  put(r, 14, u(hz));
  put(r, 15, sf(hzSf));
  put(r, 16, s(watts));
  put(r, 17, s(wattsA));
  put(r, 18, s(wattsB));
  put(r, 19, s(wattsC));
  put(r, 20, sf(wattsSf));
  return r;
}

std::vector<uint16_t> StorageBlock::registers() const {
  auto r = blank(length);
  put(r, 0, u(maxCharge));
  put(r, 1, u(chargeRate));
  put(r, 2, u(dischargeRate));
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
  offsets_.push_back(static_cast<uint16_t>(start_ + registers_.size()));
  registers_.push_back(id);
  registers_.push_back(length);
  registers_.insert(registers_.end(), data.begin(), data.end());
  return *this;
}

SunSpecMap& SunSpecMap::end() { return block(0xFFFF, 0); }

void SunSpecMap::install(ModbusDevice& device, uint8_t unit) const { device.setHolding(unit, start_, registers_); }

}  // namespace loadwarden::testing
