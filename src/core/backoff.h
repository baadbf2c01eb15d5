// Backoff spaces out attempts after failures: the pause grows by `factor`
// seconds per failure up to `maxPause`. A plain value; whoever holds it
// serialises access.
#pragma once

#include <cstdint>

#include "core/timestamp.h"

namespace loadwarden {

struct Backoff {
  Backoff() = default;
  Backoff(Duration maxPause, int64_t factorSeconds) : maxPause(maxPause), factor(factorSeconds) {}

  Duration maxPause{0};
  int64_t factor = 0;  // seconds of pause per failure
  int64_t FailCount = 0;
  Timestamp LastTry;  // last failure or reset; the zero time when never set

  void AddFailure();  // FailCount + 1, LastTry = now
  void Reset();       // FailCount = 0, LastTry = now
  // min(FailCount × factor seconds, maxPause)
  Duration Pause() const;
  // More time than Pause() has passed since LastTry.
  bool ShouldRetry() const;
};

}  // namespace loadwarden
