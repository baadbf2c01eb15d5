// The JSON reader and writer on any text: a document either fails to parse or
// reads completely; texts unescape to valid UTF-8 and quote back to the same
// text; numbers read as the correctly rounded double (or fail exactly when
// they lie beyond a double's range); a compacted document is a document; and
// any value read as Any writes and reads back unchanged.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common.h"
#include "core/json/codec.h"
#include "core/json/reader.h"
#include "core/json/utf8.h"
#include "core/json/writer.h"

namespace lw = loadwarden;
namespace json = loadwarden::json;
using lw::fuzz::fault;

namespace {

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const json::Rune r = json::decodeRune(s);
    if (r.invalid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// A text quoted by the writer reads back as itself.
void checkQuoted(const std::string& s) {
  for (bool escapeHtml : {true, false}) {
    std::string quoted;
    json::appendQuoted(quoted, s, escapeHtml);
    auto doc = json::Document::parse(quoted);
    if (!doc) fault("a quoted text is no JSON", quoted);
    if (doc->root().kind() != json::Kind::String || doc->root().string() != s) {
      fault("a quoted text reads back as another text", quoted);
    }
  }
}

// Whether the document holds a number that no double holds.
bool unreadableNumber = false;

// The reader's number against the C library's correctly rounded strtod (the
// program runs in the C locale, so '.' is the decimal point there too).
void checkNumber(json::Value v) {
  const std::string raw(v.raw());
  auto read = json::detail::toDouble(v, nullptr);
  errno = 0;
  char* end = nullptr;
  const double expected = std::strtod(raw.c_str(), &end);
  const bool overflow = errno == ERANGE && std::isinf(expected);
  const bool underflow = errno == ERANGE && !overflow;
  if (end != raw.c_str() + raw.size()) fault("a number the reader took is no number to strtod", raw);
  if (!read) {
    unreadableNumber = true;
    if (!overflow) fault("a number within range was refused", raw + ": " + read.error().message());
    return;
  }
  if (overflow) fault("a number beyond a double's range was read", raw + " as " + json::formatGeneral(*read));
  // Below the smallest normal double both may round differently to nothing.
  if (underflow && std::fabs(*read) < DBL_MIN) return;
  if (*read != expected || std::signbit(*read) != std::signbit(expected)) {
    fault("a number read as another value", raw + " as " + json::formatGeneral(*read));
  }
  // Written back, it reads as the same double.
  std::string written;
  json::appendNumber(written, *read);
  const double back = std::strtod(written.c_str(), nullptr);
  if (back != *read) fault("a number written does not read back", raw + " written as " + written);
}

void walk(json::Value v) {
  switch (v.kind()) {
    case json::Kind::String: {
      const std::string s = v.string();
      if (!validUtf8(s)) fault("an unescaped text is not valid UTF-8", std::string(v.raw()));
      checkQuoted(s);
      break;
    }
    case json::Kind::Number: checkNumber(v); break;
    case json::Kind::Array:
      for (json::Value item : v.items()) walk(item);
      break;
    case json::Kind::Object:
      for (auto member : v.members()) {
        const std::string name = member.name();
        if (!member.nameEscaped() && name != member.rawName()) fault("a plain member name read as another", name);
        if (!validUtf8(name)) fault("an unescaped member name is not valid UTF-8", name);
        walk(member.value());
      }
      break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = lw::fuzz::text(data, size);
  auto doc = json::Document::parse(input);
  if (!doc) return 0;
  unreadableNumber = false;
  walk(doc->root());

  std::string compact;
  json::appendCompact(compact, doc->root().raw());
  if (!json::Document::parse(compact)) fault("a compacted document does not parse", compact);
  std::string again;
  json::appendCompact(again, compact);
  if (again != compact) fault("compacting is not stable", compact);

  // A document reads as Any exactly when all its numbers read.
  if (lw::fuzz::decodesStably<json::Any>(input, "Any") == unreadableNumber) {
    fault(unreadableNumber ? "a number beyond a double's range was read into Any" : "a valid document was refused as Any");
  }
  return 0;
}
