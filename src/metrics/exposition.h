// What a scrape returns: every gauge of DefaultRegistry() and the process
// metrics, in the Prometheus text format.
#pragma once

#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace loadwarden::metrics {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// The registry's families and the process metrics, sorted by name, each
// family's series sorted by label values; families without series are left out.
std::vector<prometheus::MetricFamily> Gather();

// Gather() in the text exposition format.
std::string Exposition();

}  // namespace loadwarden::metrics
