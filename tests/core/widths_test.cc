// Values that do not fit 32 bits. time_t and long have 32 bits on the armhf
// controller; these run there under emulation as well as on the build machine.
#include <cstdint>
#include <ctime>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/json/codec.h"
#include "core/records.h"
#include "core/timestamp.h"

namespace loadwarden {
namespace {

using namespace std::chrono_literals;

TEST(Past32Bits, TimestampsAfter2038WriteReadAndCount) {
  const std::pair<int64_t, const char*> cases[] = {
      {2'147'483'647, "2038-01-19T03:14:07Z"},  // the last second of a signed 32-bit time_t
      {2'147'483'648, "2038-01-19T03:14:08Z"},
      {4'294'967'296, "2106-02-07T06:28:16Z"},  // past an unsigned one as well
  };
  for (const auto& [seconds, text] : cases) {
    const Timestamp t = Timestamp::fromUnix(seconds, 0);
    EXPECT_EQ(*t.rfc3339(), text);
    EXPECT_EQ(Timestamp::parseRfc3339(text)->unixSeconds(), seconds) << text;
  }
  const Timestamp before = Timestamp::fromUnix(2'147'483'000, 0);
  const Timestamp after = before.add(1000s);
  EXPECT_EQ(after.unixSeconds(), 2'147'484'000);
  EXPECT_EQ(after.since(before), 1000s);

  ManualClock clock(Timestamp::fromUnix(2'147'483'640, 0));
  ScopedClock scoped(clock);
  clock.advance(20s);
  EXPECT_EQ(*Now().rfc3339(), "2038-01-19T03:14:20Z");
}

// The system clock reads the kernel's 64-bit time even where time_t is
// narrower; here it must agree with time() (both are before 2038 today).
TEST(Past32Bits, SystemClockAgreesWithTheKernel) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t now = SystemClock{}.now().unixSeconds();
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(Past32Bits, EnergyCountersKeepEveryDigitThroughJson) {
  EnergyReading e;
  e.ImportTotal = 9'007'199'254'740'993;  // 2^53 + 1: a double would round it
  e.ExportTotal = -1'099'511'627'776;     // -2^40
  e.ImportL1 = INT64_MAX;
  const auto text = json::encode(e);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_NE(text->find(R"("importL1":9223372036854775807)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("importTotal":9007199254740993)"), std::string::npos) << *text;
  const auto back = json::decode<EnergyReading>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, e);
}

}  // namespace
}  // namespace loadwarden
