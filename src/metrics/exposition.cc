#include "metrics/exposition.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include <prometheus/text_serializer.h>

#include "metrics/gauges.h"
#include "metrics/process.h"

namespace loadwarden::metrics {

std::vector<prometheus::MetricFamily> Gather() {
  std::vector<prometheus::MetricFamily> families = DefaultRegistry()->Collect();
  std::ranges::move(ProcessCollector().Collect(), std::back_inserter(families));
  std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  // prometheus-cpp keeps series in a hash map; a stable order makes scrapes
  // comparable by eye and by diff.
  for (auto& family : families) {
    std::ranges::sort(family.metric, {}, &prometheus::ClientMetric::label);
  }
  std::ranges::sort(families, {}, &prometheus::MetricFamily::name);
  return families;
}

std::string Exposition() {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, Gather());
  return out.str();
}

}  // namespace loadwarden::metrics
