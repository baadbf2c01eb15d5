/*
 * Builds JSON text by appending to a string: free functions render single pieces, and Writer joins
 * them. Finishing a value sets needComma_, and the next key or value turns it into a comma. A key
 * leaves the flag clear, so its value follows the colon directly. Nesting and key order are not
 * checked; callers must pair begin with end and give each key one value. The first error is held
 * until finish(), which then returns it in place of the text.
 */
#include "core/json/writer.h"

#include <charconv>
#include <cmath>

#include "core/json/utf8.h"

namespace loadwarden::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four digits, so code must not exceed 0xFFFF.
void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

template <class... Format>
void appendChars(std::string& out, double v, Format... format) {
  char buf[400];  // plain decimal of an extreme double needs up to ~330 characters
  // Without a precision, to_chars gives the shortest text that reads back as the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, v, format...);
  out.append(buf, r.ptr);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s, bool escapeHtml) {
  out += '"';
  // start marks the first byte not yet copied; runs that need no escape are appended in one go.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool safe = b >= 0x20 && b != '"' && b != '\\' &&
                        !(escapeHtml && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendUnicodeEscape(out, b);
      }
      start = ++i;
      continue;
    }
    const Rune r = decodeRune(s.substr(i));
    // U+2028 and U+2029 are legal in JSON strings but end a line in older JavaScript, so they are
    // escaped. Other valid sequences stay in the run unchanged.
    if (r.invalid || r.code == 0x2028 || r.code == 0x2029) {
      out.append(s, start, i - start);
      appendUnicodeEscape(out, r.invalid ? 0xFFFD : r.code);
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

void appendNumber(std::string& out, double v) {
  const double abs = std::fabs(v);
  // Zero is kept out of the scientific form, which would print it as 0e+00. The value must be
  // finite; number() sees to that.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    const size_t from = out.size();
    appendChars(out, v, std::chars_format::scientific);
    // Exponents are written with as few digits as possible: 1e-7, not 1e-07.
    const size_t n = out.size();
    // to_chars writes at least two exponent digits. In 1e-07 the zero is removed, while 1e-10
    // stays. The length test keeps the look-back within this number's own text.
    if (n - from >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
    return;
  }
  appendChars(out, v, std::chars_format::fixed);
}

void appendDecimal(std::string& out, double v) { appendChars(out, v, std::chars_format::fixed); }

std::string formatGeneral(double v) {
  if (std::isnan(v)) return "NaN";
  // Must come before the exponent search below, since "inf" has no exponent and stoi would throw.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string sci;
  appendChars(sci, v, std::chars_format::scientific);
  // Taking the exponent from the text avoids rounding trouble with logarithms. 0.0001 and 123456
  // stay plain; 0.00001 gives 1e-05 and 1000000 gives 1e+06.
  const int exponent = std::stoi(sci.substr(sci.find('e') + 1));
  if (exponent < -4 || exponent >= 6) return sci;
  std::string fixed;
  appendChars(fixed, v, std::chars_format::fixed);
  return fixed;
}

// Drops whitespace outside strings and does not validate: { "a b": 1 } becomes {"a b":1}.
void appendCompact(std::string& out, std::string_view json) {
  bool inString = false;
  bool escaped = false;
  size_t start = 0;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      out.append(json, start, i - start);
      start = i + 1;
    }
  }
  out.append(json, start, json.size() - start);
}

void Writer::separate() {
  if (needComma_) out_ += ',';
  needComma_ = false;
}

void Writer::beginObject() {
  separate();
  out_ += '{';
}

void Writer::endObject() {
  out_ += '}';
  // The closed container is itself a finished value, so a sibling needs a comma.
  needComma_ = true;
}

void Writer::beginArray() {
  separate();
  out_ += '[';
}

void Writer::endArray() {
  out_ += ']';
  needComma_ = true;
}

void Writer::key(std::string_view name) {
  separate();
  appendQuoted(out_, name);
  out_ += ':';
}

void Writer::null() {
  separate();
  out_ += "null";
  needComma_ = true;
}

void Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  needComma_ = true;
}

void Writer::number(double v) {
  separate();
  if (!std::isfinite(v)) {
    setError(Error("unsupported value: " + formatGeneral(v)));
    // JSON has no form for NaN or infinity; null keeps the text well formed while the error makes
    // finish() fail.
    out_ += "null";
  } else {
    appendNumber(out_, v);
  }
  needComma_ = true;
}

void Writer::integer(int64_t v) {
  separate();
  // The longest int64_t, -9223372036854775808, takes 20 characters.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  needComma_ = true;
}

void Writer::unsignedInteger(uint64_t v) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  needComma_ = true;
}

void Writer::string(std::string_view v) {
  separate();
  appendQuoted(out_, v);
  needComma_ = true;
}

void Writer::raw(std::string_view json) {
  separate();
  // An empty text still has to fill the place of a value, so it becomes null.
  if (json.empty()) {
    out_ += "null";
  } else {
    appendCompact(out_, json);
  }
  needComma_ = true;
}

void Writer::setError(Error err) {
  // Later errors are dropped, so the first cause is the one reported.
  if (!error_) error_ = std::move(err);
}

// Moves the text out, so the writer is used up by this call.
Result<std::string> Writer::finish() && {
  if (error_) return fail(*error_);
  return std::move(out_);
}

}  // namespace loadwarden::json
