/*
 * Checks what MakeDriver returns for a type name, with no device to talk to: unknown names are
 * refused, each call yields a separate instance, and every charger and meter type listed reports
 * the expected capability flags. Those flags are asked of drivers that were made but not
 * initialised, so they must not depend on parameters. The BREAKER and DEMO drivers are also taken
 * through Init, a state read, metadata and a target state.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "driver/factory.h"
#include "log/memorysink.h"

namespace loadwarden::driver {
namespace {

log::LoggerPtr quietLogger() { return std::make_shared<log::Logger>(std::make_shared<log::MemorySink>()); }

TEST(MakeDriver, UnknownNamesAreRefused) {
  // ALFEN, BREAKER and DEMO are accepted elsewhere in these tests, so the lookup must neither fold
  // case nor trim the trailing space.
  for (const char* name : {"", "alfen", "Breaker", "DEMO ", "NOPE"}) {
    auto d = MakeDriver("dev", name, quietLogger());
    ASSERT_FALSE(d.has_value()) << name;
    EXPECT_EQ(d.error().message(), "invalid driver name");
  }
}

TEST(MakeDriver, EachCallMakesAnInstanceOfItsOwn) {
  auto a = MakeDriver("a", "BREAKER", quietLogger());
  auto b = MakeDriver("b", "BREAKER", quietLogger());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->get(), b->get());
}

// A charger that takes no limit (ChargePost) is load nobody controls.
TEST(MakeDriver, MakesEveryChargerThatTakesLimitsAsControllableAndMostAsSharingTheCurrent) {
  struct Case {
    const char* type;
    bool controllable;
    bool distributes;
  };
  // The two flags are independent: BENDER_SLAVE takes limits but does not share the current, so
  // neither flag can be derived from the other.
  const Case cases[] = {{"ALFEN", true, true},         {"AMPERFIED_CONNECT", true, true},
                        {"BENDER", true, true},        {"BENDER_MASTER", true, true},
                        {"BENDER_SLAVE", true, false}, {"CHARGE_POST", false, false},
                        {"COMPLEO", true, true},       {"ALPITRONIC_HYPERCHARGER", true, true}};
  for (const auto& c : cases) {
    auto d = MakeDriver("c", c.type, quietLogger());
    ASSERT_TRUE(d.has_value()) << c.type;
    EXPECT_EQ((*d)->IsControllable(), c.controllable) << c.type;
    EXPECT_EQ((*d)->DistributeCurrent(), c.distributes) << c.type;
  }
}

TEST(MakeDriver, MakesEveryMeterAsNeitherControllableNorSharingTheCurrent) {
  for (const char* type : {"GENERIC", "SMA_ENERGY_METER", "PHOENIX_EMPRO", "CG_EM500", "HUAWEI", "PLEXLOG", "INVERTER",
                           "METER"}) {
    auto d = MakeDriver("m", type, quietLogger());
    ASSERT_TRUE(d.has_value()) << type;
    EXPECT_FALSE((*d)->IsControllable()) << type;
    EXPECT_FALSE((*d)->DistributeCurrent()) << type;
  }
}

TEST(BreakerDriver, IsAnEmptyReadOnlyPlaceholder) {
  auto d = *MakeDriver("b", "BREAKER", quietLogger());
  const Context ctx;
  EXPECT_TRUE(d->Init(ctx, RawJson{R"({"anything":[1]})"}).has_value());
  EXPECT_EQ(*d->GetDeviceState(ctx), DeviceState{});
  EXPECT_EQ(*d->GetDeviceMetadata(ctx), DeviceMetadata{});
  // A limit has to fail here rather than be dropped silently; the DEMO driver below accepts the
  // same target state.
  auto applied = d->ApplyTargetState(ctx, TargetDeviceState{.CurrentPhase1 = 16});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(), "breaker driver is read-only");
  EXPECT_FALSE(d->IsControllable());
  EXPECT_FALSE(d->DistributeCurrent());
}

TEST(DemoDriver, ReadsAPlausibleThreePhaseConsumer) {
  ManualClock clock;
  ScopedClock scoped(clock);
  auto d = *MakeDriver("d", "DEMO", quietLogger());
  const Context ctx;
  ASSERT_TRUE(d->Init(ctx, RawJson{}).has_value());
  // The bounds are checked over many reads, as a single current could fall within them by chance.
  for (int i = 0; i < 200; ++i) {
    const DeviceState s = *d->GetDeviceState(ctx);
    ASSERT_TRUE(s.PowerReading && s.PowerReading->AC && !s.PowerReading->DC);
    EXPECT_FALSE(s.EnergyReading || s.RequestedCurrent || s.Additional);
    const auto& ac = *s.PowerReading->AC;
    for (double c : {*ac.Current.L1, *ac.Current.L2, *ac.Current.L3}) {
      EXPECT_GE(c, 0);
      EXPECT_LT(c, 16);
    }
    // For example, 10 A on L1 must come with 230 * 10 * 1.732 = 3983.6 W.
    EXPECT_DOUBLE_EQ(*ac.Power.L1, 230 * *ac.Current.L1 * 1.732);
    // The comparison is exact, and the rounding of a floating-point sum can depend on its order,
    // so the driver should add the phases as L1, L2, L3.
    EXPECT_EQ(*ac.Power.Total, *ac.Power.L1 + *ac.Power.L2 + *ac.Power.L3);
    EXPECT_EQ(ac.Voltage, (ThreePhaseVoltage{230, 230, 230, 400, 400, 400}));
    EXPECT_EQ(s.PowerReading->Timestamp, clock.now());
    EXPECT_TRUE(s.PowerReading->IsValid());
  }
  EXPECT_EQ(*d->GetDeviceMetadata(ctx),
            (DeviceMetadata{"demo", "1234", "1.0", AdditionalValues{{"foo", "bar"}}}));
  EXPECT_TRUE(d->ApplyTargetState(ctx, TargetDeviceState{.CurrentPhase1 = 16}).has_value());
  EXPECT_FALSE(d->IsControllable());
  EXPECT_FALSE(d->DistributeCurrent());
}

}  // namespace
}  // namespace loadwarden::driver
