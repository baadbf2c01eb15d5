/*
 * Checks the register helpers that turn raw words into text, optional numbers and bounded
 * integers, and that prepare limits for sending as floats. The cases sit mostly at the edges:
 * padding, not-available marks, NaN, infinities and values beyond the target type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/common/registers/registers.h"

namespace loadwarden::driver::registers {
namespace {

TEST(Registers, TextsLoseTheirPaddingAtBothEndsOnly) {
  using namespace std::string_literals;
  struct Case {
    std::vector<uint16_t> regs;
    std::string text;
  };
  const Case cases[] = {
      {{0x4332, 0x0000, 0x0000}, "C2"},
      {{0x2020, 0x4142, 0x0043, 0x2000}, "AB\0C"s},
      {{0x0041, 0x2042, 0x0043}, "A B\0C"s},
      {{0x0000, 0x2000}, ""},
      {{}, ""},
      {{0x4100}, "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.regs), c.text);
}

TEST(Registers, NotAvailableMarksAndNonFiniteNumbersAreAbsent) {
  // The high word comes first: 0x0001 and 0x86A0 make 100000. Just the all-ones pattern means
  // absent; one below it is still a number.
  EXPECT_EQ(AvailableUint32(0x0001, 0x86A0), 100000u);
  EXPECT_EQ(AvailableUint32(0xFFFF, 0xFFFE), 0xFFFFFFFEu);
  EXPECT_EQ(AvailableUint32(0xFFFF, 0xFFFF), std::nullopt);
  EXPECT_EQ(AvailableUint16(0xFFFE), 0xFFFE);
  EXPECT_EQ(AvailableUint16(0xFFFF), std::nullopt);
  EXPECT_EQ(Measured(std::numeric_limits<float>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(Measured(-std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(Measured(2.5f), 2.5);
  EXPECT_EQ(Measured(std::numeric_limits<float>::infinity()), std::nullopt);
  EXPECT_EQ(Measured(-std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(Measured(std::numeric_limits<double>::max()), std::numeric_limits<double>::max());
}

TEST(Registers, CountsAndLimitsStayWithinTheirTypes) {
  // Fractions are cut toward zero. The signed 64-bit maximum is about 9.22e18, so 9.2e18 fits,
  // while 9.3e18 gives no count instead of a clamped one.
  EXPECT_EQ(WholeCount(12345.9), 12345);
  EXPECT_EQ(WholeCount(-0.9), 0);
  EXPECT_EQ(WholeCount(9.2e18), 9200000000000000000);
  EXPECT_EQ(WholeCount(9.3e18), std::nullopt);
  EXPECT_EQ(WholeCount(-1e300), std::nullopt);
  EXPECT_EQ(WholeCount(std::nan("")), std::nullopt);

  // Here out-of-range values clamp to the nearest end of the type, and NaN becomes 0.
  EXPECT_EQ(Saturated<uint16_t>(160.9), 160);
  EXPECT_EQ(Saturated<uint16_t>(-1), 0);
  EXPECT_EQ(Saturated<uint16_t>(70000), 65535);
  EXPECT_EQ(Saturated<uint16_t>(std::nan("")), 0);
  EXPECT_EQ(Saturated<uint32_t>(1e12), 4294967295u);
  EXPECT_EQ(Saturated<uint32_t>(22080), 22080u);
}

// A limit sent as a float never rounds up past the value it came from.
TEST(Registers, AFloatLimitIsNeverAboveItsValue) {
  // The float nearest to 16.1 is about 16.1000004, so the result has to be the next one down,
  // about 16.0999985.
  for (const double v : {16.1, 17.99, 6.0, 0.0, 32.0, 1.0 / 3, 123456.789, -16.1}) {
    const float f = Float32NotAbove(v);
    EXPECT_LE(static_cast<double>(f), v) << v;
    // and the nearest float that is not
    EXPECT_GT(static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity())), v) << v;
  }
  EXPECT_EQ(Float32NotAbove(16.5), 16.5f);
  // Beyond the float range the result stays finite, so -1e300 ends at the lowest float even though
  // that lies above it.
  EXPECT_EQ(Float32NotAbove(1e300), std::numeric_limits<float>::max());
  EXPECT_EQ(Float32NotAbove(-1e300), std::numeric_limits<float>::lowest());
}

}  // namespace
}  // namespace loadwarden::driver::registers
