/*
 * Pins how timestamps are written, parsed and subtracted, how Now() follows a manual clock, and
 * how durations are printed. Text and value are checked against each other in both directions, and
 * the parser must refuse near misses. Differences come from monotonic readings if both sides carry
 * one, otherwise from the wall clock, where they are clamped to the 64-bit nanosecond range.
 */
#include <limits>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/timestamp.h"

namespace loadwarden {
namespace {

using namespace std::chrono_literals;

TEST(Timestamp, ZeroTimeIsYearOne) {
  EXPECT_TRUE(Timestamp{}.isZero());
  EXPECT_EQ(*Timestamp{}.rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(*Timestamp::parseRfc3339("0001-01-01T00:00:00Z"), Timestamp{});
}

TEST(Timestamp, WritesRfc3339InItsOwnOffset) {
  const int64_t s = 1'734'185'000;  // 2024-12-14T14:03:20Z
  const std::pair<Timestamp, const char*> cases[] = {
      {Timestamp::fromUnix(s, 0), "2024-12-14T14:03:20Z"},
      {Timestamp::fromUnix(s, 123'000'000), "2024-12-14T14:03:20.123Z"},
      {Timestamp::fromUnix(s, 1), "2024-12-14T14:03:20.000000001Z"},
      {Timestamp::fromUnix(s, 0, 3600), "2024-12-14T15:03:20+01:00"},
      {Timestamp::fromUnix(s, 500'000'000, -9000), "2024-12-14T11:33:20.5-02:30"},
      {Timestamp::fromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {Timestamp::fromUnix(-1, 0), "1969-12-31T23:59:59Z"},
      {Timestamp::fromUnix(951'782'400, 0), "2000-02-29T00:00:00Z"},
      {Timestamp::fromUnix(253'402'300'799, 0), "9999-12-31T23:59:59Z"},
  };
  // Each row is tested both ways: the value must give the text, and the text must give back an
  // equal value.
  for (const auto& [t, want] : cases) {
    EXPECT_EQ(*t.rfc3339(), want);
    EXPECT_EQ(*Timestamp::parseRfc3339(want), t) << want;
  }
  // One second after the last row above, the year no longer fits in four digits, so there is no
  // text to return.
  EXPECT_FALSE(Timestamp::fromUnix(253'402'300'800, 0).rfc3339().has_value());  // year 10000
}

TEST(Timestamp, ParsesStrictly) {
  // A tenth fractional digit is accepted but dropped, which leaves 123456789 ns.
  EXPECT_EQ(Timestamp::parseRfc3339("2024-12-14T14:03:20.1234567891Z")->nanosecond(), 123'456'789);
  EXPECT_EQ(Timestamp::parseRfc3339("2024-12-14T14:03:20,5Z").has_value(), false);
  // Among the refused forms are lower-case t and z, an offset without a colon, 29 February in a
  // common year, and second 60, so leap seconds do not parse.
  for (const char* bad : {"", "2024-12-14", "2024-12-14 14:03:20Z", "2024-12-14t14:03:20Z",
                          "2024-12-14T14:03:20z", "2024-12-14T14:03:20", "2024-12-14T14:03:20+0100",
                          "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-12-14T24:00:00Z",
                          "2024-12-14T14:60:00Z", "2024-12-14T14:03:60Z", "2024-12-14T14:03:20.Z",
                          "2024-12-14T14:03:20+24:00", "24-12-14T14:03:20Z", "2024-12-14T14:03:20Zx"}) {
    EXPECT_FALSE(Timestamp::parseRfc3339(bad).has_value()) << bad;
  }
}

TEST(Timestamp, ElapsedUsesMonotonicReadingsWhenBothHaveThem) {
  const Timestamp a = Timestamp::fromUnix(1000, 0).withMonotonic(5'000'000'000);
  // The wall clock stepped back an hour, the monotonic clock moved on by 2 s.
  const Timestamp b = Timestamp::fromUnix(1000 - 3600, 0).withMonotonic(7'000'000'000);
  // 7 s minus 5 s on the monotonic clock gives 2 s, whatever the wall clock did.
  EXPECT_EQ(b.since(a), 2s);
  // inOffset() yields a timestamp without the monotonic reading, so the difference falls back to
  // the wall clock and shows the step of an hour.
  EXPECT_EQ(b.inOffset(0).since(a), -3600s);
  EXPECT_EQ(a.add(1500ms).since(a), 1500ms);
}

// Wall-clock differences saturate at the ends of 64-bit nanoseconds (about
// 292 years) instead of wrapping, on 32-bit controllers as well.
TEST(Timestamp, WallClockDifferencesSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();  // 9223372036.854775807 s
  const Timestamp epoch = Timestamp::fromUnix(0, 0);
  // The rows sit on both sides of each limit. One nanosecond past kMax is clamped, and the minimum
  // is reached exactly at -9223372036.854775808 s. In the third row 9223372037 s alone is too
  // large in nanoseconds, but taking off half a second gives 9223372036.5 s, which fits.
  const struct {
    Timestamp later, earlier;
    Duration want;
  } cases[] = {
      {Timestamp::fromUnix(9223372036, 854775807), epoch, Duration(kMax)},
      {Timestamp::fromUnix(9223372036, 854775808), epoch, Duration::max()},
      // The seconds alone overflow when multiplied; the nanoseconds bring it back.
      {Timestamp::fromUnix(9223372037, 0), Timestamp::fromUnix(0, 500'000'000), Duration(kMax - 354775807)},
      {epoch, Timestamp::fromUnix(9223372036, 854775808), Duration(std::numeric_limits<int64_t>::min())},
      {epoch, Timestamp::fromUnix(9223372036, 854775809), Duration::min()},
      {Timestamp(), Timestamp::fromUnix(1'800'000'000, 0), Duration::min()},  // the zero time to 2027
      {Timestamp::fromUnix(1'800'000'000, 0), Timestamp(), Duration::max()},
      {Timestamp::fromUnix(2, 100), Timestamp::fromUnix(1, 900'000'000), Duration(100'000'100)},
      {Timestamp::fromUnix(1, 900'000'000), Timestamp::fromUnix(2, 100), Duration(-100'000'100)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.later.since(c.earlier), c.want) << c.later.unixSeconds() << " since " << c.earlier.unixSeconds();
  }
}

TEST(Timestamp, ManualClockDrivesNow) {
  ManualClock clock(Timestamp::fromUnix(100, 0));
  // Declared after clock and so destroyed before it.
  ScopedClock scoped(clock);
  const Timestamp start = Now();
  clock.advance(15s);
  EXPECT_EQ(Now().since(start), 15s);
  EXPECT_EQ(Now().unixSeconds(), 115);
}

TEST(Duration, FormatsLikeOperatorsReadIt) {
  // Below a second the unit shrinks to ms, µs or ns. From a minute up the smaller units are
  // written even when zero, so 1h prints as 1h0m0s, and 3723.5 s splits into 3600 + 120 + 3.5.
  const std::pair<Duration, const char*> cases[] = {
      {0ns, "0s"},          {500ns, "500ns"},          {1500ns, "1.5\u00b5s"},
      {1234567ns, "1.234567ms"}, {2500ms, "2.5s"},    {90s, "1m30s"},
      {3723500ms, "1h2m3.5s"}, {1h, "1h0m0s"},        {-2s, "-2s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want);
}

}  // namespace
}  // namespace loadwarden
