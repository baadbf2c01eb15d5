#include "core/clock.h"

#include <time.h>

namespace loadwarden {
namespace {

// Never destroyed: a task still running while the process exits may ask
// for the time after static objects are gone.
const Clock& systemClock() {
  static const Clock* const clock = new SystemClock;
  return *clock;
}

// The clock a test installed; none means the system clock.
std::atomic<const Clock*> gClock{nullptr};

}  // namespace

Timestamp Now() {
  const Clock* installed = gClock.load(std::memory_order_acquire);
  return (installed != nullptr ? *installed : systemClock()).now();
}

Timestamp SystemClock::now() const {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  tm local{};
  const time_t seconds = wall.tv_sec;
  localtime_r(&seconds, &local);
  return Timestamp::fromUnix(wall.tv_sec, wall.tv_nsec, static_cast<int32_t>(local.tm_gmtoff))
      .withMonotonic(static_cast<int64_t>(mono.tv_sec) * 1'000'000'000 + mono.tv_nsec);
}

ScopedClock::ScopedClock(const Clock& clock)
    : previous_(gClock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { gClock.store(previous_, std::memory_order_release); }

ManualClock::ManualClock(Timestamp start) : now_(start.withMonotonic(1'000'000'000)) {}

Timestamp ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.add(d);
}

void ManualClock::set(Timestamp t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

}  // namespace loadwarden
