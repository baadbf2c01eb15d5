// Reads series back the way a scrape sees them, through Gather().
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include <prometheus/labels.h>

#include "metrics/exposition.h"

namespace loadwarden::metrics::testing {

// The value of the series of family `name` with exactly these labels; absent
// when the scrape has no such series.
inline std::optional<double> seriesValue(const std::string& name, const prometheus::Labels& labels) {
  for (const auto& family : Gather()) {
    if (family.name != name) continue;
    for (const auto& metric : family.metric) {
      const bool same = metric.label.size() == labels.size() &&
                        std::ranges::all_of(metric.label, [&](const prometheus::ClientMetric::Label& l) {
                          const auto it = labels.find(l.name);
                          return it != labels.end() && it->second == l.value;
                        });
      if (!same) continue;
      return family.type == prometheus::MetricType::Counter ? metric.counter.value : metric.gauge.value;
    }
  }
  return std::nullopt;
}

}  // namespace loadwarden::metrics::testing
