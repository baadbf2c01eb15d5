// The process's own health, read from /proc/self at every scrape: CPU time,
// memory, open file descriptors, threads and start time. On an unattended
// controller these are what shows a leak or a runaway thread before the
// kernel's OOM killer does.
#pragma once

#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace loadwarden::metrics {

// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_start_time_seconds, process_open_fds, process_max_fds and
// process_threads. A value that cannot be read is left out of the scrape.
class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace loadwarden::metrics
