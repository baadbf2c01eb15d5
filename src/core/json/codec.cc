/*
 * Converts parsed JSON values to numbers, timestamps and untyped Any trees, and writes timestamps
 * and Any trees back. Readers return their errors, while a timestamp that cannot be written leaves
 * its error in the Writer. The path to a value is a chain of links to enclosing values, turned
 * into text only when an error message needs it; a null path means the document's root.
 */
#include "core/json/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace loadwarden::json::detail {

// Links run from the innermost name outwards, so the names are collected and then read in reverse.
// An array step gets no dot before it: a, [] and b give a[].b.
std::string render(const Path* path) {
  std::vector<std::string_view> names;
  for (const Path* p = path; p != nullptr; p = p->parent) names.push_back(p->name);
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty() && *it != "[]") out += '.';
    out += *it;
  }
  return out;
}

namespace {

std::string where(const Path* path) {
  return path == nullptr ? std::string("value") : fmt::format("\"{}\"", render(path));
}

}  // namespace

Error typeError(Kind got, const Path* path, std::string_view type) {
  return Error(fmt::format("cannot decode {} into {} of type {}", kindName(got), where(path), type));
}

Error numberError(std::string_view number, const Path* path, std::string_view type) {
  return Error(fmt::format("cannot decode number {} into {} of type {}", number, where(path), type));
}

namespace {

// Whether a valid JSON number that no double can hold is too small rather
// than too large. The written exponent alone does not tell (a hundred digits
// and "e-1" is huge); the power of ten of the first significant digit does,
// as a number out of range lies beyond 1e308 or below 1e-324.
bool belowRange(std::string_view raw) {
  const auto digit = [&](size_t i) { return i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; };
  // The text must not be empty, as front() is read unchecked.
  size_t i = raw.front() == '-' ? 1 : 0;
  int64_t significantIntegerDigits = 0;
  for (bool seen = false; digit(i); ++i) {
    if (seen || raw[i] != '0') {
      seen = true;
      ++significantIntegerDigits;
    }
  }
  int64_t leadingFractionZeros = 0;
  if (i < raw.size() && raw[i] == '.') {
    // Zeros after a significant digit do not move the first one, so the 00 in 1.002 is not
    // counted.
    bool seen = significantIntegerDigits > 0;
    for (++i; digit(i); ++i) {
      if (!seen && raw[i] == '0') ++leadingFractionZeros;
      else seen = true;
    }
  }
  int64_t exponent = 0;
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    const bool negative = i < raw.size() && raw[i] == '-';
    if (i < raw.size() && (raw[i] == '-' || raw[i] == '+')) ++i;
    // Capped: far beyond any double's range either way, and no overflow.
    for (; digit(i); ++i) exponent = std::min<int64_t>(exponent * 10 + (raw[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  // For 0.00012e-400 there are three leading fraction zeros, so the order is -4 - 400 = -404: too
  // small. For 100e400 it is 2 + 400 = 402: too large.
  const int64_t order =
      (significantIntegerDigits > 0 ? significantIntegerDigits - 1 : -(leadingFractionZeros + 1)) + exponent;
  return order < 0;
}

}  // namespace

Result<double> toDouble(Value v, const Path* path) {
  const std::string_view raw = v.raw();
  double d = 0;
  const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small to represent reads as zero; too large cannot be read at all.
    if (belowRange(raw)) return raw.front() == '-' ? -0.0 : 0.0;
    return fail(numberError(raw, path, "number"));
  }
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return fail(numberError(raw, path, "number"));
  return d;
}

Result<int64_t> toInt64(Value v, const Path* path, std::string_view type) {
  const std::string_view raw = v.raw();
  int64_t n = 0;
  const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  // Parsing stops at a point or exponent, so 1.0 and 1e3 fail here although their values are
  // whole. Narrower types get their range check in read().
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return fail(numberError(raw, path, type));
  return n;
}

Result<uint64_t> toUint64(Value v, const Path* path, std::string_view type) {
  const std::string_view raw = v.raw();
  uint64_t n = 0;
  const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  // The unsigned parse takes no minus sign, so even -0 is refused.
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return fail(numberError(raw, path, type));
  return n;
}

// A null succeeds and leaves out as it was.
Result<void> readTimestamp(Value v, Timestamp& out, const Path* path) {
  if (v.kind() == Kind::Null) return {};
  if (v.kind() != Kind::String) return fail(typeError(v.kind(), path, "timestamp"));
  auto t = Timestamp::parseRfc3339(v.string());
  if (!t) return fail(path == nullptr ? t.error() : wrap(fmt::format("field {}", where(path)), t.error()));
  out = *t;
  return {};
}

// Recurses through arrays and objects, and the first error abandons the whole tree. Every number
// becomes a double, so an integer stored by a driver does not compare equal after being written
// and read back.
Result<Any> toAny(Value v, const Path* path) {
  switch (v.kind()) {
    case Kind::Null: return Any();
    case Kind::Bool: return Any(v.boolean());
    case Kind::Number: {
      // A number no double holds fails the document, as it would for a number field.
      auto d = toDouble(v, path);
      if (!d) return fail(d.error());
      return Any(*d);
    }
    case Kind::String: return Any(v.string());
    case Kind::Array: {
      Any::Array items;
      // This link lives on the stack, which is enough because the recursive call returns before it
      // goes away.
      const Path here{path, "[]"};
      for (Value item : v.items()) {
        auto a = toAny(item, &here);
        if (!a) return a;
        items.push_back(std::move(*a));
      }
      return Any(std::move(items));
    }
    case Kind::Object: {
      Any::Object members;
      for (auto member : v.members()) {
        std::string name = member.name();
        // The link only views name, so name may be moved from only after the recursive call.
        const Path here{path, name};
        auto a = toAny(member.value(), &here);
        if (!a) return a;
        // Replaces an earlier member of the same name, so the last duplicate wins.
        members.insert_or_assign(std::move(name), std::move(*a));
      }
      return Any(std::move(members));
    }
  }
  return Any();
}

void writeTimestamp(Writer& w, const Timestamp& t) {
  auto text = t.rfc3339();
  if (!text) {
    w.setError(text.error());
    // Null still fills the value's place, so a key already written is not left without one.
    w.null();
    return;
  }
  w.string(*text);
}

void writeAny(Writer& w, const Any& a) {
  // The final branch can only be Object, as the other six alternatives are tested before it.
  std::visit(
      [&w](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) w.null();
        else if constexpr (std::is_same_v<V, bool>) w.boolean(v);
        else if constexpr (std::is_same_v<V, int64_t>) w.integer(v);
        else if constexpr (std::is_same_v<V, double>) w.number(v);
        else if constexpr (std::is_same_v<V, std::string>) w.string(v);
        else if constexpr (std::is_same_v<V, Any::Array>) {
          w.beginArray();
          for (const Any& item : v) writeAny(w, item);
          w.endArray();
        } else {
          w.beginObject();
          // The map iterates in byte order of its keys, so members come out sorted, not in the
          // order they were read.
          for (const auto& [key, item] : v) {
            w.key(key);
            writeAny(w, item);
          }
          w.endObject();
        }
      },
      a.variant());
}

}  // namespace loadwarden::json::detail
