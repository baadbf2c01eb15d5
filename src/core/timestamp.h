// Timestamp and Duration.
//
// A Timestamp is an instant (seconds and nanoseconds) plus the zone offset it
// was taken in, and, when it came from the clock, a monotonic reading. The
// default value is the zero time, 0001-01-01T00:00:00Z, which is why the
// seconds count from year 1 and not from 1970: the zero time must be
// representable and must be what an unset timestamp is.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace loadwarden {

using Duration = std::chrono::nanoseconds;

class Timestamp {
 public:
  Timestamp() = default;

  // From seconds and nanoseconds since the Unix epoch; offset in seconds east of UTC.
  static Timestamp fromUnix(int64_t seconds, int64_t nanos, int32_t offsetSeconds = 0);
  static Timestamp fromUnixNanos(int64_t nanos, int32_t offsetSeconds = 0);

  int64_t unixSeconds() const;
  int32_t nanosecond() const { return nsec_; }
  int64_t unixNanos() const;  // meaningful between the years 1678 and 2262
  int32_t offsetSeconds() const { return offset_; }
  bool isZero() const { return sec_ == 0 && nsec_ == 0; }

  // The same instant with a monotonic clock reading attached (the clock does this).
  Timestamp withMonotonic(int64_t steadyNanos) const;
  bool hasMonotonic() const { return hasMono_; }
  // The same instant in another zone offset; the monotonic reading is dropped.
  Timestamp inOffset(int32_t offsetSeconds) const;

  Timestamp add(Duration d) const;
  // this - earlier; on the monotonic readings when both carry one, so a step of
  // the wall clock does not distort elapsed times. Saturates at the Duration range.
  Duration since(const Timestamp& earlier) const;
  bool before(const Timestamp& other) const;

  // RFC 3339 in the timestamp's own offset ("Z" for UTC), up to nine fraction
  // digits with trailing zeros dropped. Fails for years outside 0..9999.
  Result<std::string> rfc3339() const;
  // Strict RFC 3339: 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm).
  static Result<Timestamp> parseRfc3339(std::string_view text);

  // Full equality: instant, zone offset and monotonic reading.
  bool operator==(const Timestamp&) const = default;

 private:
  int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  bool hasMono_ = false;
  int64_t mono_ = 0;
};

// A duration the way operators read it in logs: "1.234567ms", "2.5s", "1h2m0s", "0s".
std::string formatDuration(Duration d);

}  // namespace loadwarden
