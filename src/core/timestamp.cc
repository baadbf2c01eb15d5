/*
 * Converts points in time and durations to and from numbers and text. An instant is held as UTC
 * seconds counted from year 1 plus a nanosecond part of 0 to 999,999,999; the offset only shifts
 * the fields that rfc3339 prints. fromUnix establishes that form, and parsing and add both build
 * their results through it. A monotonic reading may ride along, and when both operands carry one
 * it alone decides since, and through it before. Text and instants meet in day counts, which the
 * two civil-date helpers convert in opposite directions.
 */
#include "core/timestamp.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

namespace loadwarden {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr int64_t kUnixToInternal = 62'135'596'800;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day comes last and no later month shifts with it.
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 gives 0.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is first moved down by 399 to land in the
  // era below; yoe then stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// Inverse of daysFromCivil, for negative day counts too. Day 0 gives era 4, doe 135080, yoe 369,
// doy 306 and mp 10, which is January 1 of 1969 + 1.
constexpr Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // an era: for doe 146096 it makes the dividend 145999, hence year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds toward negative infinity where plain division rounds toward zero: floorDiv(-1, 86400) is
// -1, so the second before 1970 belongs to the previous day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table; the parser checks the month before calling.
unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checks the length itself, so a caller may try a field before knowing how long the text is. out
  // is written only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Timestamp Timestamp::fromUnix(int64_t seconds, int64_t nanos, int32_t offsetSeconds) {
  // The carry must be taken before nanos is reduced. With 0 seconds and -1 nanos, the result is
  // second -1 and nanosecond 999,999,999.
  seconds += floorDiv(nanos, kNanosPerSecond);
  nanos -= floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  Timestamp t;
  t.sec_ = seconds + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nanos);
  t.offset_ = offsetSeconds;
  return t;
}

Timestamp Timestamp::fromUnixNanos(int64_t nanos, int32_t offsetSeconds) {
  return fromUnix(0, nanos, offsetSeconds);
}

int64_t Timestamp::unixSeconds() const { return sec_ - kUnixToInternal; }

int64_t Timestamp::unixNanos() const { return unixSeconds() * kNanosPerSecond + nsec_; }

Timestamp Timestamp::withMonotonic(int64_t steadyNanos) const {
  Timestamp t = *this;
  t.hasMono_ = true;
  t.mono_ = steadyNanos;
  return t;
}

// The same instant shown in another zone. The monotonic reading is dropped, so a later since on
// the result compares wall time.
Timestamp Timestamp::inOffset(int32_t offsetSeconds) const {
  Timestamp t = *this;
  t.offset_ = offsetSeconds;
  t.hasMono_ = false;
  t.mono_ = 0;
  return t;
}

// Moves the wall and monotonic readings by the same amount; otherwise since would give different
// answers depending on which one it used.
Timestamp Timestamp::add(Duration d) const {
  Timestamp t = fromUnix(unixSeconds(), nsec_ + d.count(), offset_);
  if (hasMono_) t = t.withMonotonic(mono_ + d.count());
  return t;
}

Duration Timestamp::since(const Timestamp& earlier) const {
  if (hasMono_ && earlier.hasMono_) return Duration(mono_ - earlier.mono_);
  // Saturates like a wall-clock difference should: the distance from the zero
  // time to today does not fit in 64-bit nanoseconds.
  // No 128-bit integers on the 32-bit controller: the nanoseconds are given
  // the sign of the seconds, so the product overflows exactly when the sum does.
  const Duration saturated = sec_ > earlier.sec_ || (sec_ == earlier.sec_ && nsec_ > earlier.nsec_)
                                 ? Duration::max()
                                 : Duration::min();
  int64_t sec = 0;
  if (__builtin_sub_overflow(sec_, earlier.sec_, &sec)) return saturated;
  int64_t nsec = nsec_ - earlier.nsec_;
  // Example: 2 s and -300,000,000 ns become 1 s and 700,000,000 ns. Near the lower limit,
  // -9,223,372,037 s and +500,000,000 ns would overflow in the product although the total fits; as
  // -9,223,372,036 s and -500,000,000 ns it goes through.
  if (sec > 0 && nsec < 0) {
    --sec;
    nsec += kNanosPerSecond;
  } else if (sec < 0 && nsec > 0) {
    ++sec;
    nsec -= kNanosPerSecond;
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(sec, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nsec, &ns)) return saturated;
  return Duration(ns);
}

// Saturation keeps the sign, so the order holds even for distances that do not fit. Equal times
// are not before each other.
bool Timestamp::before(const Timestamp& other) const { return since(other).count() < 0; }

Result<std::string> Timestamp::rfc3339() const {
  const int64_t local = unixSeconds() + offset_;
  // Floored so that secOfDay stays within 0 to 86399: local second -1 is day -1, second 86399,
  // printed as 1969-12-31T23:59:59.
  const int64_t days = floorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  const Civil c = civilFromDays(days);
  if (c.year < 0 || c.year > 9999) {
    return fail(fmt::format("timestamp year {} outside of range [0,9999]", c.year));
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  if (nsec_ != 0) {
    // Padded to nine digits first, so leading zeros survive the trimming: 120 ns becomes
    // .00000012. The nonzero check above guarantees a digit at which trimming stops.
    std::string frac = fmt::format("{:09}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is printed apart from the digits, so -1800 comes out as -00:30 even though its hour
    // part is zero.
    const int32_t abs = std::abs(offset_);
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

Result<Timestamp> Timestamp::parseRfc3339(std::string_view s) {
  auto bad = [&] { return fail(fmt::format("cannot parse \"{}\" as an RFC 3339 time", s)); };
  int year, month, day, hour, minute, second;
  // The size test must precede the indexing after it: 19 characters of date and time plus at least
  // one for the zone.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  // The month range is tested first because daysIn relies on it. Second 60 is refused, so leap
  // seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysIn(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return fail(fmt::format("parsing time \"{}\": field out of range", s));
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // scale is the worth of the last digit read: for .25 it falls to 100,000,000 and then
    // 10,000,000, adding up to 250,000,000 ns.
    int64_t scale = kNanosPerSecond;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond the ninth cannot be represented and are dropped.
      if (scale > 1) {
        scale /= 10;
        nanos += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  // Everything left must be the zone, so trailing text or a missing zone is an error.
  const std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) ||
        zone[3] != ':' || !digits(zone, 4, 2, om)) {
      return bad();
    }
    if (oh > 23 || om > 59) return fail(fmt::format("parsing time \"{}\": zone offset out of range", s));
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const int64_t local = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // The offset is subtracted to get back to UTC: 12:00:00+02:00 is stored as 10:00:00 with offset
  // 7200.
  return fromUnix(local - offset, nanos, offset);
}

std::string formatDuration(Duration d) {
  // Same shape as the durations operators know from Go programs and from our
  // own earlier logs: the largest units first, fraction digits trimmed.
  int64_t v = d.count();
  if (v == 0) return "0s";
  const bool neg = v < 0;
  // Negated as unsigned, because the most negative 64-bit value has no positive signed
  // counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  auto fraction = [](uint64_t value, int precision) {
    // value / 10^precision with trailing zeros removed.
    std::string digitsText = std::to_string(value);
    // Pads until one digit is left before the point: 5 with precision 9 becomes 0000000005 and
    // then 0.000000005.
    if (static_cast<int>(digitsText.size()) <= precision) {
      digitsText.insert(0, static_cast<size_t>(precision) - digitsText.size() + 1, '0');
    }
    std::string intPart = digitsText.substr(0, digitsText.size() - precision);
    std::string frac = digitsText.substr(digitsText.size() - precision);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? intPart : intPart + "." + frac;
  };
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fraction(u, 3) + "\u00b5s";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    const uint64_t totalSeconds = u / 1'000'000'000ULL;
    const uint64_t subNanos = u % 1'000'000'000ULL;
    const uint64_t hours = totalSeconds / 3600;
    const uint64_t minutes = totalSeconds / 60 % 60;
    const uint64_t seconds = totalSeconds % 60;
    out = fraction(seconds * 1'000'000'000ULL + subNanos, 9) + "s";
    // Minutes are kept at zero once there are hours, and seconds always appear: one hour is
    // 1h0m0s, ninety seconds 1m30s.
    if (hours > 0 || minutes > 0) out = std::to_string(minutes) + "m" + out;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return neg ? "-" + out : out;
}

}  // namespace loadwarden
