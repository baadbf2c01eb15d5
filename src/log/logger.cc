/*
 * Turns a log call into one line of JSON and hands it to a sink. The logger builds the line in a
 * local string, first level, time and message, then the fields in call order, each adding its own
 * leading comma. The sink sees only the finished line, so concurrent calls share no formatting
 * state.
 */
#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include "core/clock.h"
#include "core/json/writer.h"

namespace loadwarden::log {
namespace {

template <class T>
void appendInteger(std::string& out, T value) {
  // The longest 64-bit values take 20 characters, such as -9223372036854775808, so to_chars always
  // has room and ec needs no check.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void appendBase64(std::string& out, std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to uint8_t stop bytes from 0x80 up from sign-extending over their neighbours.
    // "Man" packs to 0x4D616E, whose 6-bit groups 19, 22, 5 and 46 give "TWFu".
    const uint32_t n = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                       static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return;
  // One or two bytes remain, filled up with zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
  uint32_t n = static_cast<uint8_t>(data[i]) << 16;
  if (rest == 2) n |= static_cast<uint8_t>(data[i + 1]) << 8;
  out += kAlphabet[n >> 18 & 63];
  out += kAlphabet[n >> 12 & 63];
  out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
  out += '=';
}

// JSON has no NaN or infinity; the log still has to say what the value was,
// so those become the strings "NaN", "+Inf" and "-Inf".
void appendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += R"("NaN")";
  } else if (std::isinf(value)) {
    out += value > 0 ? R"("+Inf")" : R"("-Inf")";
  } else {
    json::appendDecimal(out, value);
  }
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "debug";
}

Level parseLevel(std::string_view text) {
  if (text == "INFO") return Level::Info;
  if (text == "WARN") return Level::Warn;
  if (text == "ERROR") return Level::Error;
  return Level::Debug;
}

void Field::appendTo(std::string& out) const {
  out += ',';
  json::appendQuoted(out, key_, false);
  out += ':';
  switch (kind_) {
    case Kind::Text: json::appendQuoted(out, text_, false); break;
    case Kind::Int: appendInteger(out, int_); break;
    case Kind::Uint: appendInteger(out, uint_); break;
    case Kind::Double: appendFloat(out, double_); break;
    case Kind::Bool: out += bool_ ? "true" : "false"; break;
    // int_ holds nanoseconds here, so 1500000000 is written as 1.5 seconds.
    case Kind::Duration: appendFloat(out, static_cast<double>(int_) / 1e9); break;
    case Kind::Bytes:
      out += '"';
      appendBase64(out, text_);
      out += '"';
      break;
  }
}

void StderrSink::write(std::string_view line) {
  // One lock so a line that needs several write() calls is still not split
  // by another thread's line.
  static std::mutex mu;
  std::lock_guard lock(mu);
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    // write() may accept only part of the line; the remainder goes out on the next pass, under the
    // same lock.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

Logger::Logger(std::shared_ptr<Sink> sink, Level minLevel)
    : sink_(std::move(sink)), minLevel_(minLevel) {}

void Logger::write(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  std::string line;
  // An estimate to save reallocations, not a limit: a 10-byte message with two fields reserves 202
  // bytes.
  line.reserve(128 + msg.size() + 32 * fields.size());
  line += R"({"level":")";
  line += levelName(level);
  line += R"(","ts":)";
  // Present-day nanosecond counts exceed 2^53, so as a double the time is exact only to a fraction
  // of a microsecond.
  json::appendDecimal(line, static_cast<double>(Now().unixNanos()) / 1e9);
  line += R"(,"msg":)";
  json::appendQuoted(line, msg, false);
  for (const Field& field : fields) field.appendTo(line);
  line += "}\n";
  sink_->write(line);
}

}  // namespace loadwarden::log
