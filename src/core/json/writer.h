// The JSON writer. Our JSON is an interface that other programs parse, so its
// form is fixed: no insignificant white space, texts with <, > and & escaped,
// numbers in the shortest form that reads back to the same value, and a
// NaN or infinity refused rather than written as something else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace loadwarden::json {

// Appends text as a quoted JSON string. Control characters are escaped, as are
// U+2028 and U+2029; invalid UTF-8 becomes U+FFFD. With escapeHtml, <, > and &
// become \u003c, \u003e and \u0026.
void appendQuoted(std::string& out, std::string_view text, bool escapeHtml = true);

// Appends a finite double the way our JSON writes numbers: plain decimal for
// 1e-6 <= |v| < 1e21 (16, 6.5, 100000), exponent form outside (1e-7, 1e+21).
void appendNumber(std::string& out, double v);

// Appends a finite double in plain decimal, shortest round-trip digits (1734170000.5).
void appendDecimal(std::string& out, double v);

// A number as people read it in messages: shortest digits, exponent form when
// the exponent is below -4 or at least 6 (16, 6.5, 1e+06, 1e-05).
std::string formatGeneral(double v);

// Appends a JSON text with insignificant white space removed and nothing else
// changed, so a raw field written and read back keeps its bytes when it came
// without white space. The text must be valid JSON.
void appendCompact(std::string& out, std::string_view json);

// Builds one JSON document. Commas are placed automatically; the first invalid
// value (NaN, infinity, a timestamp out of range) is remembered and reported
// by finish().
class Writer {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void number(double v);
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  void string(std::string_view v);
  // An already valid JSON text, embedded compactly; empty means null.
  void raw(std::string_view json);

  void setError(Error err);
  bool failed() const { return error_.has_value(); }
  Result<std::string> finish() &&;

 private:
  void separate();

  std::string out_;
  bool needComma_ = false;
  std::optional<Error> error_;
};

}  // namespace loadwarden::json
