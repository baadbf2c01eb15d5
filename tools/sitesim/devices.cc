/*
 * Packs text and floats into 16-bit registers and cuts the part a read asks for out of a larger
 * block, using nothing but the arguments, so no lock is needed.
 */
#include "tools/sitesim/devices.h"

#include <algorithm>
#include <bit>

namespace loadwarden::sitesim {

std::vector<uint16_t> TextRegisters(std::string_view text, size_t count) {
  std::vector<uint16_t> out(count, 0);
  // Text beyond 2 * count bytes is cut off; "ABC" in two registers gives 0x4142 and 0x4300.
  for (size_t i = 0; i < std::min(text.size(), 2 * count); ++i) {
    const auto byte = static_cast<uint16_t>(static_cast<unsigned char>(text[i]));
    out[i / 2] |= i % 2 == 0 ? static_cast<uint16_t>(byte << 8) : byte;
  }
  return out;
}

void PutFloat32(std::vector<uint16_t>& out, double value) {
  const auto bits = std::bit_cast<uint32_t>(static_cast<float>(value));
  out.push_back(static_cast<uint16_t>(bits >> 16));
  out.push_back(static_cast<uint16_t>(bits & 0xFFFF));
}

float Float32(uint16_t high, uint16_t low) { return std::bit_cast<float>(static_cast<uint32_t>(high) << 16 | low); }

std::optional<std::vector<uint16_t>> Slice(const std::vector<uint16_t>& block, uint16_t start, uint16_t address,
                                           uint16_t count) {
  // The sum is taken in size_t: address 65535 with count 2 gives 65537 and fails instead of
  // wrapping to 1.
  if (address < start || size_t{address} + count > start + block.size()) return std::nullopt;
  return std::vector<uint16_t>(block.begin() + (address - start), block.begin() + (address - start + count));
}

}  // namespace loadwarden::sitesim
