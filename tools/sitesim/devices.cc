#include "tools/sitesim/devices.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace loadwarden::sitesim {

namespace {

// A text in `count` registers, two characters each, high byte first,
// padded with NUL.
std::vector<uint16_t> textRegisters(std::string_view text, size_t count) {
  std::vector<uint16_t> out(count, 0);
  for (size_t i = 0; i < std::min(text.size(), 2 * count); ++i) {
    const auto byte = static_cast<uint16_t>(static_cast<unsigned char>(text[i]));
    out[i / 2] |= i % 2 == 0 ? static_cast<uint16_t>(byte << 8) : byte;
  }
  return out;
}

// IEEE 754 single precision, high word first.
void putFloat32(std::vector<uint16_t>& out, double value) {
  const auto bits = std::bit_cast<uint32_t>(static_cast<float>(value));
  out.push_back(static_cast<uint16_t>(bits >> 16));
  out.push_back(static_cast<uint16_t>(bits & 0xFFFF));
}

float float32(uint16_t high, uint16_t low) { return std::bit_cast<float>(static_cast<uint32_t>(high) << 16 | low); }

// The registers [address, address + count) out of a block that starts at
// `start`; none when the read does not lie inside it.
std::optional<std::vector<uint16_t>> slice(const std::vector<uint16_t>& block, uint16_t start, uint16_t address,
                                           uint16_t count) {
  if (address < start || size_t{address} + count > start + block.size()) return std::nullopt;
  return std::vector<uint16_t>(block.begin() + (address - start), block.begin() + (address - start + count));
}

}  // namespace

CompleoCharger::CompleoCharger(std::shared_ptr<SharedSite> shared, std::string charger)
    : shared_(std::move(shared)), charger_(std::move(charger)) {}

std::optional<std::vector<uint16_t>> CompleoCharger::Read(uint8_t unit, uint8_t function, uint16_t address,
                                                          uint16_t count) {
  if (unit != 1) return std::nullopt;
  std::lock_guard lock(shared_->mu);
  const Charger* c = shared_->site.FindCharger(charger_);
  if (c == nullptr) return std::nullopt;
  if (function == 4) {
    if (address >= 25 && address < 50) return slice(textRegisters("SIM-" + charger_, 25), 25, address, count);
    if (address >= 200 && address < 225) return slice(textRegisters("1.0.0-sitesim", 25), 200, address, count);
    if (address >= 275 && address < 277) {
      // Mode 3: A without a car, B with one that draws nothing, C while it charges.
      const Phases draw = Site::Draw(*c);
      const char* state = !c->PluggedIn ? "A1" : draw[0] + draw[1] + draw[2] > 0 ? "C2" : "B2";
      return slice(textRegisters(state, 2), 275, address, count);
    }
    if (address >= 1006 && address < 1012) {
      std::vector<uint16_t> block;
      for (const double a : Site::Draw(*c)) putFloat32(block, a);
      return slice(block, 1006, address, count);
    }
    return std::nullopt;
  }
  if (function == 3 && address >= 1012 && address < 1018) {
    std::vector<uint16_t> block;
    for (const double a : c->Limit) putFloat32(block, a);
    return slice(block, 1012, address, count);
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
    const float limit = float32(values[2 * x], values[2 * x + 1]);
    // A charger takes no limit below zero or beyond reason.
    c->Limit[x] = std::isfinite(limit) ? std::clamp(static_cast<double>(limit), 0.0, 80.0) : 0.0;
  }
  return true;
}

}  // namespace loadwarden::sitesim
