/*
 * Turns registers and device numbers into plain values, with an empty optional where the device
 * gave nothing usable. The functions keep no state and do no I/O.
 */
#include "driver/common/registers/registers.h"

#include <cmath>
#include <string_view>

namespace loadwarden::driver::registers {
namespace {

constexpr uint16_t kNotAvailable = 0xFFFF;
// What devices fill the unused end (or start) of a text register block with.
constexpr std::string_view kPadding("\0 ", 2);

}  // namespace

std::string Text(std::span<const uint16_t> registers) {
  std::string text;
  text.reserve(2 * registers.size());
  for (uint16_t r : registers) {
    text.push_back(static_cast<char>(r >> 8));
    text.push_back(static_cast<char>(r & 0xFF));
  }
  // Padding between characters stays. A block of nothing but padding has no first character and
  // gives an empty string.
  const size_t first = text.find_first_not_of(kPadding);
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(kPadding);
  return text.substr(first, last - first + 1);
}

// Widening before the shift keeps a high word of 0x8000 or more out of the sign bit of int.
uint32_t HighWordFirst(uint16_t high, uint16_t low) { return uint32_t{high} << 16 | low; }

std::optional<uint32_t> AvailableUint32(uint16_t high, uint16_t low) {
  // One word of 0xFFFF is still a value: 0xFFFF, 0x0000 gives 4294901760.
  if (high == kNotAvailable && low == kNotAvailable) return std::nullopt;
  return HighWordFirst(high, low);
}

std::optional<uint16_t> AvailableUint16(uint16_t value) {
  if (value == kNotAvailable) return std::nullopt;
  return value;
}

std::optional<double> Measured(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  return static_cast<double>(value);
}

std::optional<double> Measured(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<int64_t> WholeCount(double value) {
  // 2^63 is exactly representable; every double below it converts.
  constexpr double kLimit = 9223372036854775808.0;
  // Must precede the cast, which is undefined for NaN and out-of-range values.
  if (std::isnan(value) || value >= kLimit || value <= -kLimit) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace loadwarden::driver::registers
