// The small types that records need to describe their JSON form, without the
// encoder and decoder themselves.
#pragma once

#include <string>

#include "core/json/any.h"

namespace loadwarden::json {

// A JSON text kept exactly as received; empty when the field was absent or null.
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

// Marks a field that is left out when empty (see codec.h).
struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};

}  // namespace loadwarden::json
