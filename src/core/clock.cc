#include "core/clock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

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

struct WallTime {
  int64_t seconds = 0;
  int64_t nanos = 0;
};

// The wall clock in 64-bit seconds. Where time_t has 32 bits (armhf, whose
// libraries are built that way and so must we be), clock_gettime fails from
// 2038-01-19 on; the kernel's 64-bit call goes on, and a controller installed
// today may well still run then. Until then the vDSO's clock_gettime answers
// without entering the kernel, so the system call is the fallback only.
WallTime wallTime() {
  timespec wall{};
  if (clock_gettime(CLOCK_REALTIME, &wall) == 0) return {wall.tv_sec, wall.tv_nsec};
#if defined(SYS_clock_gettime64)
  if constexpr (sizeof(time_t) < 8) {
    struct {
      int64_t tv_sec;
      int64_t tv_nsec;
    } wide{};
    if (::syscall(SYS_clock_gettime64, CLOCK_REALTIME, &wide) == 0) return {wide.tv_sec, wide.tv_nsec};
  }
#endif
  return {};
}

// The zone offset at a moment. A 32-bit time_t cannot name a moment past
// 2038, so the offset of its last second stands in for later ones: the
// instant stays exact, only a daylight-saving change may show late.
int32_t zoneOffset(int64_t seconds) {
  if constexpr (sizeof(time_t) < 8) {
    seconds = std::min<int64_t>(seconds, INT32_MAX);
  }
  tm local{};
  const auto t = static_cast<time_t>(seconds);
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace

Timestamp Now() {
  const Clock* installed = gClock.load(std::memory_order_acquire);
  return (installed != nullptr ? *installed : systemClock()).now();
}

Timestamp SystemClock::now() const {
  const WallTime wall = wallTime();
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  return Timestamp::fromUnix(wall.seconds, wall.nanos, zoneOffset(wall.seconds))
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
