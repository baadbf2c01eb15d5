// The structured logger.
//
// Every line is one JSON object, {"level":…,"ts":…,"msg":…,fields…}, so the
// log of an unattended controller can be read by tools as well as by people.
// Fields are typed at the call site; their values are written by kind
// (text, number, error text, duration in seconds, bytes as Base64).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timestamp.h"

namespace loadwarden::log {

enum class Level { Debug, Info, Warn, Error };

// "debug", "info", "warn", "error".
std::string_view levelName(Level level);

// "DEBUG", "INFO", "WARN", "ERROR" in exact upper case; anything else,
// including lower case and the empty text, is Debug so a typo never hides lines.
Level parseLevel(std::string_view text);

// A byte string; written as standard Base64 with padding.
struct Bytes {
  std::string_view data;
};

// One key and value of a line. A Field only views its key and text, so it is
// meant to be built inside the logging call, where every argument outlives it.
class Field {
 public:
  Field(std::string_view key, const char* value)
      : Field(key, std::string_view(value != nullptr ? value : "")) {}
  Field(std::string_view key, std::string_view value) : key_(key), kind_(Kind::Text), text_(value) {}
  Field(std::string_view key, const std::string& value) : Field(key, std::string_view(value)) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view key, T value) : key_(key), kind_(Kind::Int), int_(value) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view key, T value) : key_(key), kind_(Kind::Uint), uint_(value) {}
  Field(std::string_view key, double value) : key_(key), kind_(Kind::Double), double_(value) {}
  Field(std::string_view key, bool value) : key_(key), kind_(Kind::Bool), bool_(value) {}
  Field(std::string_view key, const Error& value) : Field(key, std::string_view(value.message())) {}
  Field(std::string_view key, Duration value)
      : key_(key), kind_(Kind::Duration), int_(value.count()) {}
  Field(std::string_view key, Bytes value) : key_(key), kind_(Kind::Bytes), text_(value.data) {}

  // Appends ,"key":value.
  void appendTo(std::string& out) const;

 private:
  enum class Kind { Text, Int, Uint, Double, Bool, Duration, Bytes };

  std::string_view key_;
  Kind kind_;
  union {
    std::string_view text_;
    int64_t int_;  // also the nanoseconds of a Duration
    uint64_t uint_;
    double double_;
    bool bool_;
  };
};

// Where lines go. write() receives one whole line including its '\n' and may
// be called from many threads at once: a sink serialises its own writes, so
// lines never interleave. A sink never throws; it reports its own failures.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
};

// Writes each line to standard error with one write per line.
class StderrSink final : public Sink {
 public:
  void write(std::string_view line) override;
};

class Logger {
 public:
  // sink must not be null.
  explicit Logger(std::shared_ptr<Sink> sink, Level minLevel = Level::Debug);

  bool enabled(Level level) const { return level >= minLevel_; }
  Level minLevel() const { return minLevel_; }

  // The enabled() check is inline so a disabled level costs a comparison;
  // the time is read and the line formatted only for lines that are written.
  void log(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) const {
    if (enabled(level)) write(level, msg, fields);
  }
  void debug(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    log(Level::Debug, msg, fields);
  }
  void info(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    log(Level::Info, msg, fields);
  }
  void warn(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    log(Level::Warn, msg, fields);
  }
  void error(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    log(Level::Error, msg, fields);
  }

 private:
  void write(Level level, std::string_view msg, std::initializer_list<Field> fields) const;

  std::shared_ptr<Sink> sink_;
  Level minLevel_;
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace loadwarden::log
