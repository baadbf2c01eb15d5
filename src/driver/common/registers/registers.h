// Decodings that several device families share, applied to registers already
// read: texts of two characters per register, 32-bit values spread over two
// registers, and the "not available" markers devices put in place of a value.
#pragma once

#include <cstdint>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace loadwarden::driver::registers {

// The registers' bytes, high byte first, with NUL characters and blanks
// removed from both ends (devices pad their texts with either).
std::string Text(std::span<const uint16_t> registers);

// The unsigned 32-bit value of two registers, the first one the high word.
uint32_t HighWordFirst(uint16_t high, uint16_t low);

// The same, absent when both registers hold 0xFFFF, the "not available" mark.
std::optional<uint32_t> AvailableUint32(uint16_t high, uint16_t low);

// One register, absent when it holds 0xFFFF.
std::optional<uint16_t> AvailableUint16(uint16_t value);

// A device's real number, absent when it sent NaN for a quantity it lacks,
// or when it is infinite (a float register of all ones in the exponent, or a
// scaling that overflowed): no quantity a device measures is infinite, and
// one infinite current makes every sum it enters infinite.
std::optional<double> Measured(float value);
std::optional<double> Measured(double value);

// A counter sent as a real number, truncated toward zero; absent when it is
// NaN or beyond a 64-bit integer, which no counter of ours can hold.
std::optional<int64_t> WholeCount(double value);

// The whole number of steps (stepsPerUnit to the unit) a limit may have
// without going above value: rounded down, so that a device whose limit
// register is coarser than its target never takes more than the target,
// which every fuse above it was checked against. Within a millionth of a
// step of the next whole one counts as that one (16.1 A in tenths is 161,
// though 16.1 × 10 is 160.99999999999997).
inline double StepsNotAbove(double value, double stepsPerUnit) { return std::floor(value * stepsPerUnit + 1e-6); }

// A limit as a 32-bit float not above it. The nearest float may lie up to
// half a float step above (16.1 becomes 16.1000004), and a register must never
// allow more than the target it was computed from. Beyond the range of a
// float it is the nearest end of that range.
inline float Float32NotAbove(double value) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  if (value >= kLargest) return std::numeric_limits<float>::max();
  if (value <= -kLargest) return std::numeric_limits<float>::lowest();
  float f = static_cast<float>(value);
  if (static_cast<double>(f) > value) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

// A computed limit as the register's integer type, truncated toward zero and
// held within the type's range (NaN gives its least value), so a value no register can hold
// is written as the nearest one it can instead of wrapping around.
template <class T>
T Saturated(double value) {
  if (!(value > static_cast<double>(std::numeric_limits<T>::min()))) return std::numeric_limits<T>::min();
  if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

}  // namespace loadwarden::driver::registers
