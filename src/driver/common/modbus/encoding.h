// How register values become numbers and back: the byte order inside each
// 16-bit register and the order of the registers of a 32- or 64-bit value.
// The wire values handed in are what libmodbus returns, i.e. each register
// already read as big-endian, the Modbus default.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

#include "driver/common/modbus/params.h"

namespace loadwarden::driver::modbus {

enum class Endianness { Big, Little };
enum class WordSequence { HighFirst, LowFirst };

struct Encoding {
  Endianness bytes = Endianness::Big;
  WordSequence words = WordSequence::HighFirst;
  bool operator==(const Encoding&) const = default;
};

// Only the exact texts "LITTLE_ENDIAN" and "LOW_WORD_FIRST" leave the default.
inline Encoding encodingOf(const Params& params) {
  return Encoding{
      .bytes = params.ByteOrder == kLittleEndian ? Endianness::Little : Endianness::Big,
      .words = params.WordOrder == kLowWordFirst ? WordSequence::LowFirst : WordSequence::HighFirst,
  };
}

// One register's value; swapping is its own inverse, so this also encodes.
inline uint16_t registerValue(uint16_t wire, Endianness bytes) {
  return bytes == Endianness::Little ? static_cast<uint16_t>((wire << 8) | (wire >> 8)) : wire;
}

// Combines N registers (2 or 4) into one value.
template <class T>
T combine(std::span<const uint16_t> wire, Encoding enc) {
  constexpr size_t n = sizeof(T) / 2;
  T value = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t at = enc.words == WordSequence::HighFirst ? i : n - 1 - i;
    value = static_cast<T>((value << 16) | registerValue(wire[at], enc.bytes));
  }
  return value;
}

// Splits a value into N registers (2 or 4), the inverse of combine().
template <class T>
void split(T value, Encoding enc, std::span<uint16_t> wire) {
  constexpr size_t n = sizeof(T) / 2;
  for (size_t i = 0; i < n; ++i) {
    // i counts from the least significant word.
    const auto word = static_cast<uint16_t>(value >> (16 * i));
    const size_t at = enc.words == WordSequence::HighFirst ? n - 1 - i : i;
    wire[at] = registerValue(word, enc.bytes);
  }
}

inline uint32_t toUint32(std::span<const uint16_t> wire, Encoding enc) { return combine<uint32_t>(wire, enc); }
inline uint64_t toUint64(std::span<const uint16_t> wire, Encoding enc) { return combine<uint64_t>(wire, enc); }
inline float toFloat32(std::span<const uint16_t> wire, Encoding enc) {
  return std::bit_cast<float>(combine<uint32_t>(wire, enc));
}
inline double toFloat64(std::span<const uint16_t> wire, Encoding enc) {
  return std::bit_cast<double>(combine<uint64_t>(wire, enc));
}

}  // namespace loadwarden::driver::modbus
