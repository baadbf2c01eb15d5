#include "tools/sitesim/chargers.h"

#include <algorithm>
#include <cmath>

namespace loadwarden::sitesim {

Result<std::shared_ptr<RegisterDevice>> MakeSimulatedCharger(const std::string& driverType,
                                                             std::shared_ptr<SharedSite> shared,
                                                             const std::string& charger) {
  if (driverType == "COMPLEO") return std::make_shared<CompleoCharger>(std::move(shared), charger);
  return fail("driver type \"" + driverType + "\" is no simulated Modbus charger");
}

Result<std::string> ChargerDriverParams(const std::string& driverType, const std::string& host, uint16_t port) {
  if (driverType == "COMPLEO") {
    return R"({"Modbus": {"Tcp": {"Host": ")" + host + R"(", "Port": )" + std::to_string(port) + "}}}";
  }
  return fail("driver type \"" + driverType + "\" is no simulated Modbus charger");
}

std::optional<uint16_t> ChargerFixedPort(const std::string&) { return std::nullopt; }

CompleoCharger::CompleoCharger(std::shared_ptr<SharedSite> shared, std::string charger)
    : shared_(std::move(shared)), charger_(std::move(charger)) {}

std::optional<std::vector<uint16_t>> CompleoCharger::Read(uint8_t unit, uint8_t function, uint16_t address,
                                                          uint16_t count) {
  if (unit != 1) return std::nullopt;
  std::lock_guard lock(shared_->mu);
  const Charger* c = shared_->site.FindCharger(charger_);
  if (c == nullptr) return std::nullopt;
  if (function == 4) {
    if (address >= 25 && address < 50) return Slice(TextRegisters("SIM-" + charger_, 25), 25, address, count);
    if (address >= 200 && address < 225) return Slice(TextRegisters("1.0.0-sitesim", 25), 200, address, count);
    if (address >= 275 && address < 277) {
      // Mode 3: A without a car, B with one that draws nothing, C while it charges.
      const Phases draw = Site::Draw(*c);
      const char* state = !c->PluggedIn ? "A1" : draw[0] + draw[1] + draw[2] > 0 ? "C2" : "B2";
      return Slice(TextRegisters(state, 2), 275, address, count);
    }
    if (address >= 1006 && address < 1012) {
      std::vector<uint16_t> block;
      for (const double a : Site::Draw(*c)) PutFloat32(block, a);
      return Slice(block, 1006, address, count);
    }
    return std::nullopt;
  }
  if (function == 3 && address >= 1012 && address < 1018) {
    std::vector<uint16_t> block;
    for (const double a : c->Limit) PutFloat32(block, a);
    return Slice(block, 1012, address, count);
  }
  return std::nullopt;
}

bool CompleoCharger::Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) {
  // The limits are taken as one request of all three phases.
  if (unit != 1 || address != 1012 || values.size() != 6) return false;
  std::lock_guard lock(shared_->mu);
  Charger* c = shared_->site.FindCharger(charger_);
  if (c == nullptr) return false;
  for (size_t x = 0; x < 3; ++x) {
    const float limit = Float32(values[2 * x], values[2 * x + 1]);
    // A charger takes no limit below zero or beyond reason.
    c->Limit[x] = std::isfinite(limit) ? std::clamp(static_cast<double>(limit), 0.0, 80.0) : 0.0;
  }
  return true;
}

}  // namespace loadwarden::sitesim
