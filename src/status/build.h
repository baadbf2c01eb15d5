// Makes the status record of one cycle from what the cycle used and did.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/backoff.h"
#include "core/graph.h"
#include "core/records.h"
#include "core/targetstates.h"
#include "status/status.h"

namespace loadwarden::status {

// What a cycle knows at its end besides its graph.
struct CycleFacts {
  std::string SiteId;
  const SiteConfiguration* Config = nullptr;
  const DeviceGraph* Graph = nullptr;
  std::optional<Cycle> LastCycle;  // none before the first cycle has ended
  const TargetStates* Targets = nullptr;  // none when the strategy made none
  std::optional<Timestamp> SilentSince;   // while the main meter is silent
  std::map<std::string, Write> Writes;    // the last write to each device
  std::map<std::string, Backoff> Failures;
  // When a failing device is polled again.
  std::function<Timestamp(const Backoff&)> RetryAt;
  // The tag of the transaction in progress at each charge controller, unmasked.
  std::map<std::string, std::string> TagsByController;
  // The chargers whose raise this cycle waits until other cars have followed a lowering.
  std::set<std::string> WaitingForCars;
  std::vector<LogLine> Log;
};

// Reads the graph's balance once more (the main meter's watch is left as
// the cycle left it) and works out, per fuse and site phase, what flows now
// and what will once the cars follow the targets, and, per charger, what
// holds it back.
Site Build(const CycleFacts& facts);

// How much room a charger needs under a fuse to get more: at least this
// much, or its floor while it has nothing. Less than this left on a phase
// the charger draws on counts as full.
inline constexpr double kFullWithin = 1.0;

}  // namespace loadwarden::status
