// What the cycles of one device graph remember about the site's main meter.
//
// The main meter is the only device that sees the load no other device
// measures (the building). A poll of it that fails, or a reading that makes no
// sense, must not make that load vanish from the balance: the grid connection
// would be handed to the chargers on top of it. For a short while the unknown
// consumption of the last valid reading stands in; after that the
// controllable devices get nothing until the meter reports again.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "core/timestamp.h"
#include "strategy/current.h"

namespace loadwarden::strategy {

// How a cycle's balance came by the main meter's part of it.
enum class MainMeterStatus {
  None,     // no device is configured as main meter: the unknown consumption is zero
  Reading,  // the main meter has a valid reading in this cycle
  Held,     // it has none; the unknown consumption of its last valid reading stands in
  Silent,   // none for kMainMeterHold, or none since the graph was made: the controllable devices get 0 A
};

// How long the unknown consumption of the last valid reading stands in for a
// main meter that has no valid reading. A cycle this long or longer after it
// finds the meter silent.
inline constexpr Duration kMainMeterHold = std::chrono::seconds(60);

// The newest valid unknown consumption of a graph's main meter with the time
// of the cycle that saw it, and the verdict of the newest cycle. Cycles
// overlap, so a cycle that reaches the watch later than a newer one changes
// nothing that the newer one set: whatever the watch keeps goes by the
// cycles' times, never by the order in which they arrive. Thread-safe.
class MainMeterWatch {
 public:
  struct Verdict {
    MainMeterStatus Status = MainMeterStatus::None;
    // Reading: the cycle's own unknown consumption; Held: the one that stands
    // in; zero otherwise.
    Current UnknownConsumption;
    Timestamp At;  // the time of the cycle
  };

  // A cycle at `at` whose main meter read validly, which gave this unknown
  // consumption.
  Verdict Reading(const Current& unknownConsumption, Timestamp at);

  // A cycle at `at` whose main meter has no valid reading: Held while the
  // newest valid reading is younger than kMainMeterHold, else Silent.
  Verdict Missing(Timestamp at);

  // The verdict of the newest cycle so far; status None before any cycle
  // reached the watch.
  Verdict Latest() const;

  // The time of the newest cycle with a valid reading; none before one.
  std::optional<Timestamp> LastValid() const;

 private:
  void remember(const Verdict& verdict);  // with mu_ held

  mutable std::mutex mu_;
  std::optional<Timestamp> validAt_;  // the newest cycle with a valid reading
  Current valid_;                     // its unknown consumption
  std::optional<Verdict> latest_;
};

}  // namespace loadwarden::strategy
