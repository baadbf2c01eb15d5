// Lets test failures show records as their JSON text instead of raw bytes.
#pragma once

#include <ostream>

#include "core/json/codec.h"

namespace loadwarden {

template <class T>
  requires json::detail::Described<T>
void PrintTo(const T& value, std::ostream* os) {
  auto text = json::encode(value);
  *os << (text ? *text : "<unwritable: " + text.error().message() + ">");
}

}  // namespace loadwarden
