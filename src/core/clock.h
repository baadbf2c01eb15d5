// The replaceable clock. Every reading timestamp, failure time, back-off and
// heartbeat takes its time from Now(), so tests can drive time by hand.
#pragma once

#include <atomic>
#include <mutex>

#include "core/timestamp.h"

namespace loadwarden {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;
};

// The current time: wall clock in the local zone offset, with a monotonic reading.
Timestamp Now();

// The system clock, what Now() uses unless a test replaced it.
class SystemClock final : public Clock {
 public:
  Timestamp now() const override;
};

// Installs a clock for its lifetime and restores the previous one after.
// Install before starting threads that read the clock.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

// A clock that moves only when told to; it carries monotonic readings like the real one.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start = Timestamp::fromUnix(1'734'170'000, 0));
  Timestamp now() const override;
  void advance(Duration d);
  void set(Timestamp t);

 private:
  mutable std::mutex mu_;
  Timestamp now_;
};

}  // namespace loadwarden
