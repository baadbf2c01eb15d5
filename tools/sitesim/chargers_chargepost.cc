#include "tools/sitesim/chargerparts.h"
#include "tools/sitesim/chargers.h"

namespace loadwarden::sitesim {

namespace {

// All input registers, at unit 1.
constexpr uint8_t kUnit = 1;
constexpr uint16_t kSerialNumber = 1;          // unsigned 32-bit
constexpr uint16_t kPower = 1000;              // float32, W delivered: negative
constexpr uint16_t kVoltagesCurrents = 1010;   // 6 float32
constexpr uint16_t kEnergies = 1022;           // 2 float32, kWh: import, export
constexpr uint16_t kStateOfCharge = 7006;      // hundredths of a percent
constexpr uint16_t kRequestedCurrent = 12505;  // unsigned 32-bit, A over the phases

// A serial number of the charger's own, the same in every run.
uint32_t serialNumber(const std::string& charger) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const char ch : charger) hash = (hash ^ static_cast<unsigned char>(ch)) * 16777619u;
  return hash;
}

}  // namespace

std::optional<std::vector<uint16_t>> ChargePostCharger::Read(uint8_t unit, uint8_t function, uint16_t address,
                                                             uint16_t count) {
  if (unit != kUnit || function != 4) return std::nullopt;
  std::lock_guard lock(shared_->mu);
  const Charger* c = shared_->site.FindCharger(charger_);
  if (c == nullptr) return std::nullopt;
  energy_.Update(*c, shared_->t);

  const Phases draw = Site::Draw(*c);
  const Phases v = Voltages(*c);
  std::vector<uint16_t> serial;
  PutUint32(serial, serialNumber(charger_));
  std::vector<uint16_t> power;
  PutFloat32(power, -kVolts * Sum(draw));
  std::vector<uint16_t> voltagesCurrents;
  for (const double value : {v[0], v[1], v[2], draw[0], draw[1], draw[2]}) PutFloat32(voltagesCurrents, value);
  std::vector<uint16_t> energies;
  PutFloat32(energies, energy_.Total() / 1000);
  PutFloat32(energies, 0);
  const Car* car = c->PluggedIn ? &*c->PluggedIn : nullptr;
  const double soc = car != nullptr && car->CapacityKWh > 0 ? car->EnergyKWh / car->CapacityKWh * 10000 : 0;
  std::vector<uint16_t> requested;
  PutUint32(requested, Register32(CarRequest(*c)));

  const Block blocks[] = {
      {kSerialNumber, std::move(serial)},
      {kPower, std::move(power)},
      {kVoltagesCurrents, std::move(voltagesCurrents)},
      {kEnergies, std::move(energies)},
      {kStateOfCharge, {Register16(soc)}},
      {kRequestedCurrent, std::move(requested)},
  };
  return SliceOf(blocks, address, count);
}

// The station takes no limits over Modbus.
WriteAnswer ChargePostCharger::Write(uint8_t, uint16_t, std::span<const uint16_t>) {
  return WriteAnswer::kNoSuchRegister;
}

}  // namespace loadwarden::sitesim
