/*
 * Counts failures and turns the count into a pause, timed from the last failure or reset.
 */
#include "core/backoff.h"

#include "core/clock.h"

namespace loadwarden {

void Backoff::AddFailure() {
  ++FailCount;
  LastTry = Now();
}

void Backoff::Reset() {
  FailCount = 0;
  LastTry = Now();
}

// With 15 s per failure and a 120 s cap, 3 failures give 45 s and 9 give 120 s, not 135.
Duration Backoff::Pause() const {
  int64_t seconds = 0;
  if (__builtin_mul_overflow(FailCount, factor, &seconds)) return maxPause;
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(maxPause).count();
  if (seconds > limit) return maxPause;
  const Duration pause = std::chrono::seconds(seconds);
  return pause > maxPause ? maxPause : pause;
}

bool Backoff::ShouldRetry() const { return Now().since(LastTry) > Pause(); }

}  // namespace loadwarden
