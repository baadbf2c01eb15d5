// What the fuzz targets share: turning the fuzzer's bytes into the shapes the
// decoders take, the round-trip check every record with an encoder gets, and
// the way a target reports a broken promise (abort, which the fuzzer and the
// replay both take as a finding).
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/codec.h"
#include "core/records.h"
#include "log/logger.h"

namespace loadwarden::fuzz {

// Reports a broken promise and ends the run, so the input is kept as a crash.
[[noreturn]] inline void fault(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz fault: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An input of two parts: a text up to the first NUL byte, then bytes. Without
// a NUL the whole input is the text and the bytes are empty.
struct TextAndBytes {
  std::string_view text;
  std::span<const uint8_t> bytes;
};
inline TextAndBytes splitAtNul(const uint8_t* data, size_t size) {
  const void* nul = size == 0 ? nullptr : std::memchr(data, 0, size);
  if (nul == nullptr) return {text(data, size), {}};
  const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
  return {text(data, at), std::span<const uint8_t>(data + at + 1, size - at - 1)};
}

// A value decoded from outside input must be writable, and what it writes
// must read back to the same thing: the daemon stores and forwards what it
// reads, and a configuration that changed on its way through config.json
// would be applied differently after a restart. The first write may differ
// from the input (white space, case of keys, unknown members, duplicates),
// and from the second in bytes only: invalid UTF-8 from a device is written
// as the escape \ufffd, which reads back as U+FFFD and is then written as
// that character. As JSON values the two writes are equal; from the second
// on nothing changes at all, and where the record compares, it equals its
// read-back.
template <class T>
std::string checkStable(const T& decoded, std::string_view what) {
  const std::string name(what);
  auto first = json::encode(decoded);
  if (!first) fault(name + ": a decoded value cannot be written", first.error().message());
  auto again = json::decode<T>(*first);
  if (!again) fault(name + ": what was written does not read back", *first + "\n  " + again.error().message());
  auto second = json::encode(*again);
  if (!second) fault(name + ": the read-back value cannot be written", second.error().message());
  if (*second != *first) {
    auto a = json::decode<json::Any>(*first);
    auto b = json::decode<json::Any>(*second);
    if (!a || !b || !(*a == *b)) fault(name + ": the value changed on a round trip", *first + "\n  " + *second);
  }
  auto third = json::decode<T>(*second);
  if (!third) fault(name + ": what was written again does not read back", *second);
  auto written = json::encode(*third);
  if (!written || *written != *second) fault(name + ": writing is not stable", *second);
  if constexpr (std::equality_comparable<T>) {
    if (!(*third == *again)) fault(name + ": the value changed on a second round trip", *second);
  }
  return std::move(*first);
}

// Decodes text as T; when it decodes, checks the round trip. Returns whether it decoded.
template <class T>
bool decodesStably(std::string_view text, std::string_view what) {
  auto decoded = json::decode<T>(text);
  if (!decoded) return false;
  checkStable(*decoded, what);
  return true;
}

// A meter's phase currents are magnitudes, whichever way the current flows:
// a negative one would make the reading invalid and take the main meter out
// of the balance whenever the site feeds in.
inline void checkMagnitudes(const DeviceState& state, std::string_view what) {
  if (!state.PowerReading || !state.PowerReading->AC) return;
  const ThreePhaseCurrent& c = state.PowerReading->AC->Current;
  for (const std::optional<double>& v : {c.L1, c.L2, c.L3}) {
    if (v && !(*v >= 0)) fault(std::string(what) + ": a phase current below zero", json::encode(state).value_or(""));
  }
}

// Log lines are formatted (errors from the input end up in them) and dropped.
class DiscardSink final : public log::Sink {
 public:
  void write(std::string_view) override {}
};

inline log::LoggerPtr discardLogger() {
  static const log::LoggerPtr logger = std::make_shared<log::Logger>(std::make_shared<DiscardSink>());
  return logger;
}

}  // namespace loadwarden::fuzz
