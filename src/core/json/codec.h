// Records to JSON and back.
//
// A record describes its fields once, in their JSON order:
//
//   template <class V> void describe(V& v, PhaseMapping& r) {
//     v.field("L1", r.L1);
//     v.field("l2", r.L2, json::omitEmpty);
//   }
//
// and encode(), decode() and the field matching follow from it. Reading
// matches names without regard to case, ignores unknown names, lets a later
// duplicate win, and leaves missing fields at their zero value. Writing puts
// the fields in the described order; omitEmpty leaves out an absent optional,
// a zero number, false, an empty text, list or map, but never a nested record
// or a timestamp.
#pragma once

#include <charconv>
#include <concepts>
#include <limits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json/any.h"
#include "core/json/types.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/timestamp.h"

namespace loadwarden::json {

namespace detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T> struct IsStringMap<std::map<std::string, T>> : std::true_type {};

struct Probe {
  template <class T>
  void field(std::string_view, T&, OmitEmpty = {}) {}
};

template <class T>
concept Described = requires(Probe& p, T& t) { describe(p, t); };

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Where in the document a value sits, for error messages: "DeviceConfigurations.m1.L1".
struct Path {
  const Path* parent;
  std::string_view name;
};
std::string render(const Path* path);

// ASCII case-insensitive equality of field names; inline because decoding
// compares every member name against a record's fields.
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Letters differ only in bit 0x20; anything else that differs is a mismatch.
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}
Error typeError(Kind got, const Path* path, std::string_view type);
Error numberError(std::string_view number, const Path* path, std::string_view type);
Result<double> toDouble(Value v, const Path* path);
Result<int64_t> toInt64(Value v, const Path* path, std::string_view type);
Result<uint64_t> toUint64(Value v, const Path* path, std::string_view type);
Result<void> readTimestamp(Value v, Timestamp& out, const Path* path);
Result<Any> toAny(Value v, const Path* path);
void writeTimestamp(Writer& w, const Timestamp& t);
void writeAny(Writer& w, const Any& a);

template <Integer T>
constexpr std::string_view integerName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

}  // namespace detail

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJson>) return v.empty();
  else if constexpr (std::is_same_v<T, Duration>) return v.count() == 0;
  else if constexpr (std::is_same_v<T, Any>) return v.template get<std::nullptr_t>() != nullptr;
  else if constexpr (detail::IsOptional<T>::value) {
    if constexpr (detail::IsVector<typename T::value_type>::value ||
                  detail::IsStringMap<typename T::value_type>::value) {
      return !v || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) return v.empty();
  else return false;  // nested records and timestamps are always written
}

template <class T>
void write(Writer& w, const T& v);

class FieldWriter {
 public:
  explicit FieldWriter(Writer& w) : w_(w) {}
  template <class T>
  void field(std::string_view key, const T& v) {
    w_.key(key);
    write(w_, v);
  }
  template <class T>
  void field(std::string_view key, const T& v, OmitEmpty) {
    if (!isEmpty(v)) field(key, v);
  }

 private:
  Writer& w_;
};

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) w.boolean(v);
  else if constexpr (detail::Integer<T> && std::is_signed_v<T>) w.integer(v);
  else if constexpr (detail::Integer<T>) w.unsignedInteger(v);
  else if constexpr (std::is_floating_point_v<T>) w.number(static_cast<double>(v));
  else if constexpr (std::is_same_v<T, std::string>) w.string(v);
  else if constexpr (std::is_same_v<T, RawJson>) w.raw(v.text);
  else if constexpr (std::is_same_v<T, Duration>) w.integer(v.count());
  else if constexpr (std::is_same_v<T, Timestamp>) detail::writeTimestamp(w, v);
  else if constexpr (std::is_same_v<T, Any>) detail::writeAny(w, v);
  else if constexpr (detail::IsOptional<T>::value) {
    if (v) write(w, *v);
    else w.null();
  } else if constexpr (detail::IsVector<T>::value) {
    w.beginArray();
    for (const auto& item : v) write(w, item);
    w.endArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    // std::map keeps its keys in byte order, the order maps are written in.
    w.beginObject();
    for (const auto& [key, item] : v) {
      w.key(key);
      write(w, item);
    }
    w.endObject();
  } else {
    static_assert(detail::Described<T>, "no JSON form for this type: give it a describe()");
    w.beginObject();
    FieldWriter fields(w);
    describe(fields, const_cast<T&>(v));  // the writer only reads
    w.endObject();
  }
}

template <class T>
Result<void> read(Value v, T& out, const detail::Path* path);

// Matches one member of an object to the field of the same name, if any.
// Only fields whose position lies in [from, to) are compared: members usually
// come in the order the fields are described, so the search starts after the
// field that matched last.
class FieldReader {
 public:
  FieldReader(std::string_view name, Value value, const detail::Path* path, size_t from, size_t to)
      : name_(name), value_(value), path_(path), from_(from), to_(to) {}
  template <class T>
  void field(std::string_view key, T& member, OmitEmpty = {}) {
    const size_t index = next_++;
    if (matched_ || index < from_ || index >= to_ || !detail::equalFold(key, name_)) return;
    matched_ = true;
    matchedIndex_ = index;
    const detail::Path here{path_, key};
    if (auto r = read(value_, member, &here); !r) error_ = r.error();
  }
  bool matched() const { return matched_; }
  size_t matchedIndex() const { return matchedIndex_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  std::string_view name_;
  Value value_;
  const detail::Path* path_;
  size_t from_, to_;
  size_t next_ = 0;
  bool matched_ = false;
  size_t matchedIndex_ = 0;
  std::optional<Error> error_;
};

template <class T>
Result<void> read(Value v, T& out, const detail::Path* path) {
  const Kind kind = v.kind();
  if constexpr (std::is_same_v<T, RawJson>) {
    // null is kept as absent, which is also written as null: a configuration
    // then reads back equal to what was stored.
    out.text = kind == Kind::Null ? std::string() : std::string(v.raw());
    return {};
  } else if constexpr (std::is_same_v<T, Any>) {
    auto any = detail::toAny(v, path);
    if (!any) return fail(any.error());
    out = std::move(*any);
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    if (kind == Kind::Null) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return read(v, *out, path);
  } else {
    // null leaves a value that has no absent state as it is.
    if (kind == Kind::Null) {
      if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (kind != Kind::Bool) return fail(detail::typeError(kind, path, "boolean"));
      out = v.boolean();
    } else if constexpr (detail::Integer<T>) {
      if (kind != Kind::Number) return fail(detail::typeError(kind, path, detail::integerName<T>()));
      if constexpr (std::is_signed_v<T>) {
        auto n = detail::toInt64(v, path, detail::integerName<T>());
        if (!n) return fail(n.error());
        if (*n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
          return fail(detail::numberError(v.raw(), path, detail::integerName<T>()));
        }
        out = static_cast<T>(*n);
      } else {
        auto n = detail::toUint64(v, path, detail::integerName<T>());
        if (!n) return fail(n.error());
        if (*n > std::numeric_limits<T>::max()) {
          return fail(detail::numberError(v.raw(), path, detail::integerName<T>()));
        }
        out = static_cast<T>(*n);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (kind != Kind::Number) return fail(detail::typeError(kind, path, "number"));
      auto d = detail::toDouble(v, path);
      if (!d) return fail(d.error());
      out = static_cast<T>(*d);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (kind != Kind::String) return fail(detail::typeError(kind, path, "string"));
      out = v.string();
    } else if constexpr (std::is_same_v<T, Duration>) {
      if (kind != Kind::Number) return fail(detail::typeError(kind, path, "duration in nanoseconds"));
      auto n = detail::toInt64(v, path, "duration in nanoseconds");
      if (!n) return fail(n.error());
      out = Duration(*n);
    } else if constexpr (std::is_same_v<T, Timestamp>) {
      return detail::readTimestamp(v, out, path);
    } else if constexpr (detail::IsVector<T>::value) {
      if (kind != Kind::Array) return fail(detail::typeError(kind, path, "array"));
      out.clear();
      for (Value item : v.items()) {
        const detail::Path here{path, "[]"};
        if (auto r = read(item, out.emplace_back(), &here); !r) return r;
      }
    } else if constexpr (detail::IsStringMap<T>::value) {
      if (kind != Kind::Object) return fail(detail::typeError(kind, path, "object"));
      for (auto member : v.members()) {
        std::string name = member.name();
        typename T::mapped_type item{};
        const detail::Path here{path, name};
        if (auto r = read(member.value(), item, &here); !r) return r;
        out.insert_or_assign(std::move(name), std::move(item));
      }
    } else {
      static_assert(detail::Described<T>, "no JSON form for this type: give it a describe()");
      if (kind != Kind::Object) return fail(detail::typeError(kind, path, "object"));
      size_t hint = 0;
      for (auto member : v.members()) {
        std::string unescaped;
        std::string_view name = member.rawName();
        if (member.nameEscaped()) {
          unescaped = member.name();
          name = unescaped;
        }
        FieldReader reader(name, member.value(), path, hint, SIZE_MAX);
        describe(reader, out);
        if (!reader.matched() && hint > 0) {
          reader = FieldReader(name, member.value(), path, 0, hint);
          describe(reader, out);
        }
        if (reader.error()) return fail(*reader.error());
        if (reader.matched()) hint = reader.matchedIndex() + 1;
      }
    }
    return {};
  }
}

// The JSON text of a value; fails for NaN, infinities and unwritable timestamps.
template <class T>
Result<std::string> encode(const T& value) {
  Writer w;
  write(w, value);
  return std::move(w).finish();
}

// Reads a whole document into a new value; any syntax or type error fails the
// whole document.
template <class T>
Result<T> decode(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return fail(doc.error());
  T out{};
  if (auto r = read(doc->root(), out, nullptr); !r) return fail(r.error());
  return out;
}

}  // namespace loadwarden::json
