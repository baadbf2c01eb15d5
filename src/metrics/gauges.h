// Gauge vectors in the process-wide registry and the functions with which the
// service and the strategies set them.
//
// A gauge vector is a gauge with label names; a series is one combination of
// label values. All vectors live in DefaultRegistry(), which the metrics HTTP
// server exposes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace loadwarden::metrics {

// The registry every gauge of the process lives in.
std::shared_ptr<prometheus::Registry> DefaultRegistry();

// A handle on a gauge family with its label names, which prometheus-cpp's
// Family does not keep. Cheap to copy; copies share the series.
struct GaugeVec {
  prometheus::Family<prometheus::Gauge>* family = nullptr;
  std::vector<std::string> labels;
  // prometheus-cpp frees a removed series at once, so setting a series while
  // another thread removes it would write to freed memory. Every update of
  // the vector takes this lock.
  std::shared_ptr<std::mutex> mu;
};

// Registers a gauge vector in DefaultRegistry(). Asking again for a name with
// the same label names returns the vector already registered, so every module may
// "register once" without knowing who came first. The same name with other
// label names is a programming error: the process stops with a message.
GaugeVec NewGaugeVec(const std::string& name, std::vector<std::string> labelNames,
                     const std::string& help = "");

// Sets the series labelValues to value, creating it if needed; an absent value
// deletes the series (if there is one). labelValues must have one value per
// label name: a mismatch is a programming error that stops the process.
void UpdateGauge(const GaugeVec& vec, std::optional<double> value, std::vector<std::string> labelValues);

// A current record as the strategies keep it (Total, L1, L2, L3 in amperes).
// The strategies' own Current type lives above this package, so they hand
// their values over in this shape instead of metrics depending on them.
struct CurrentValues {
  double Total = 0;
  double L1 = 0;
  double L2 = 0;
  double L3 = 0;
};

// For a vector with two labels: sets (label, "total"), (label, "l1"),
// (label, "l2") and (label, "l3"), in this order.
void UpdateCurrent(const GaugeVec& vec, const std::string& label, const CurrentValues& current);

// The four currents of the strategies' site balance (GraphData), as
// UpdateCurrent with "consumed", "consumed_other", "produced_green" and
// "produced_other", in this order.
void UpdateGraphStateMetrics(const GaugeVec& vec, const CurrentValues& consumed,
                             const CurrentValues& consumedOther, const CurrentValues& producedGreen,
                             const CurrentValues& producedOther);

}  // namespace loadwarden::metrics
