// The configuration in use, its device graph with the graph's gauges, the
// driver instances and the per-device failure records: one unit, replaced as
// a whole when a new configuration is taken into use. A task takes the
// current snapshot once and works on it throughout, so it never mixes the
// graph of one configuration with the drivers of another.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/backoff.h"
#include "core/graph.h"
#include "core/records.h"
#include "core/turns.h"
#include "driver/driver.h"
#include "metrics/devicegauges.h"

namespace loadwarden::service {

// Driver instances by device id. Look-ups take a brief lock of their own and
// never wait for a creation in progress; `creation` serialises whole
// creations, Init included, on the event loop.
class DriverMap {
 public:
  driver::DriverPtr find(const std::string& id) const;
  void put(const std::string& id, driver::DriverPtr driver);

  Turns creation;  // taken on the event loop only

 private:
  mutable std::mutex mu_;
  // Hashed: every poll and every write looks its driver up, and nothing
  // walks the drivers in order.
  std::unordered_map<std::string, driver::DriverPtr> drivers_;
};

// One record per device whose most recent poll failed.
struct FailureMap {
  mutable std::shared_mutex mu;
  std::map<std::string, Backoff> records;

  // A copy taken under the lock.
  std::map<std::string, Backoff> copy() const;
};

struct Snapshot {
  SiteConfiguration config;  // intervals already defaulted
  std::shared_ptr<DeviceGraph> graph;
  std::shared_ptr<const metrics::GraphGauges> gauges;  // of graph
  std::shared_ptr<DriverMap> drivers;
  std::shared_ptr<FailureMap> failures;
};

using SnapshotPtr = std::shared_ptr<const Snapshot>;

}  // namespace loadwarden::service
