// Any: a JSON value of any kind, for the driver-specific "additional" maps.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace loadwarden::json {

class Any {
 public:
  using Array = std::vector<Any>;
  using Object = std::map<std::string, Any>;
  // Numbers read from JSON are doubles; drivers may store whole numbers as integers.
  using Variant = std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object>;

  Any() : v_(nullptr) {}
  Any(std::nullptr_t) : v_(nullptr) {}
  Any(bool b) : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Any(I i) : v_(static_cast<int64_t>(i)) {}
  Any(double d) : v_(d) {}
  Any(std::string s) : v_(std::move(s)) {}
  Any(const char* s) : v_(std::string(s)) {}
  Any(Array a) : v_(std::move(a)) {}
  Any(Object o) : v_(std::move(o)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // Deep equality; a NaN equals nothing, an integer never equals a double.
  bool operator==(const Any&) const = default;

 private:
  Variant v_;
};

}  // namespace loadwarden::json
