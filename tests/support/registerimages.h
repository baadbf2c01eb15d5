// Register images of texts and numbers as devices send them, for filling a
// simulated device and reading back what was written to it: two characters
// per register, high byte first; numbers big-endian, high word first.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace loadwarden::testing {

// Two characters per register, high byte first, padded with NULs to length registers.
inline std::vector<uint16_t> textRegisters(const std::string& text, size_t length) {
  std::vector<uint16_t> regs(length, 0);
  for (size_t i = 0; i < text.size() && i / 2 < length; ++i) {
    regs[i / 2] |= static_cast<uint16_t>(static_cast<uint8_t>(text[i]) << (i % 2 == 0 ? 8 : 0));
  }
  return regs;
}

// Big-endian, high word first.
inline std::vector<uint16_t> float32Registers(std::initializer_list<float> values) {
  std::vector<uint16_t> regs;
  for (float v : values) {
    const auto bits = std::bit_cast<uint32_t>(v);
    regs.push_back(static_cast<uint16_t>(bits >> 16));
    regs.push_back(static_cast<uint16_t>(bits));
  }
  return regs;
}

inline std::vector<uint16_t> float64Registers(std::initializer_list<double> values) {
  std::vector<uint16_t> regs;
  for (double v : values) {
    const auto bits = std::bit_cast<uint64_t>(v);
    for (int shift = 48; shift >= 0; shift -= 16) regs.push_back(static_cast<uint16_t>(bits >> shift));
  }
  return regs;
}

inline std::vector<uint16_t> uint32Registers(std::initializer_list<uint32_t> values) {
  std::vector<uint16_t> regs;
  for (uint32_t v : values) {
    regs.push_back(static_cast<uint16_t>(v >> 16));
    regs.push_back(static_cast<uint16_t>(v));
  }
  return regs;
}

// The float32 values of registers written high word first.
inline std::vector<float> float32Values(const std::vector<uint16_t>& regs) {
  std::vector<float> values;
  for (size_t i = 0; i + 1 < regs.size(); i += 2) {
    values.push_back(std::bit_cast<float>(uint32_t{regs[i]} << 16 | regs[i + 1]));
  }
  return values;
}

}  // namespace loadwarden::testing
