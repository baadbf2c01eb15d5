// The operator gauges: what an operator watches a site by over time, made
// from the status record at the end of each control cycle, beside the device
// and strategy gauges. All live in metrics::DefaultRegistry(); the first call
// of either function registers them.
//
//   site_node_max_amperes{id,name,phase}   gauge: a fuse node's maximum on a
//                                           site phase; no series without one
//   site_node_load_amperes{id,name,phase}  gauge: what flows through it now
//   site_grid_max_amperes{phase}           gauge: the grid connection's limit
//                                           per phase; no series without one
//   site_grid_load_amperes{phase}          gauge: the site's draw per phase
//   site_cycle_duration_seconds            histogram: how long cycles take
//   site_cycles_total                      counter: ended cycles
//   site_cycles_not_applied_total{reason}  counter: cycles whose targets were
//                                           not written, by OutcomeName()
//   device_write_failures_total{id,name}   counter: failed target writes
//
// phase is "l1", "l2" or "l3", the site's phases.
#pragma once

#include <string>

#include "status/status.h"

namespace loadwarden::status {

// Records one ended cycle: its duration and outcome (when site.LastCycle is
// set; call once per cycle, or it is counted twice), and the fuse and grid
// gauges from the record. The fuse series are those of the record's fuse
// nodes: a node that is not in it loses its series. Safe to call from
// overlapping cycles; the last call wins the gauges.
void RecordCycle(const Site& site);

// One target write to device (id, name) that failed.
void RecordWriteFailure(const std::string& id, const std::string& name);

}  // namespace loadwarden::status
