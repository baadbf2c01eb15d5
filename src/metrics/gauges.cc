/*
 * Keeps one process-wide table of gauge vectors by name, and sets or removes their series.
 * NewGaugeVec registers a family once under the table's lock and returns copies of its GaugeVec.
 * UpdateGauge works through such a copy under the vector's own lock, without going back to the
 * table; the functions for currents fan out into it. Misuse ends in programmingError, which
 * aborts.
 */
#include "metrics/gauges.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <prometheus/check_names.h>

namespace loadwarden::metrics {

namespace {

// The registry and the vectors registered in it, by name. Never destroyed:
// tasks still running while the process exits may update a gauge.
struct Defaults {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::mutex mu;
  std::map<std::string, GaugeVec> vectors;
};

Defaults& defaults() {
  static Defaults* const instance = new Defaults;
  return *instance;
}

// A gauge used against its declaration is a bug in this program, not a
// condition to run on with: stop where the mistake is.
[[noreturn]] void programmingError(const std::string& message) {
  std::fprintf(stderr, "metrics: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::shared_ptr<prometheus::Registry> DefaultRegistry() { return defaults().registry; }

GaugeVec NewGaugeVec(const std::string& name, std::vector<std::string> labelNames, const std::string& help) {
  Defaults& d = defaults();
  std::lock_guard lock(d.mu);
  if (auto it = d.vectors.find(name); it != d.vectors.end()) {
    // Order counts, because UpdateGauge pairs values with names by position: {"id", "part"} does
    // not match {"part", "id"}. A different help text is ignored.
    if (it->second.labels != labelNames) {
      programmingError(fmt::format("gauge {} is registered with labels {}, not {}", name,
                                   it->second.labels, labelNames));
    }
    return it->second;
  }
  // Labels is a map, so a repeated name would lose a value: {"id", "id"} gives a set of 1 against
  // 2 names and stops here.
  const std::set<std::string> unique(labelNames.begin(), labelNames.end());
  if (unique.size() != labelNames.size()) {
    programmingError(fmt::format("gauge {} has repeated label names {}", name, labelNames));
  }
  for (const std::string& label : labelNames) {
    if (!prometheus::CheckLabelName(label)) {
      programmingError(fmt::format("gauge {} has an invalid label name \"{}\"", name, label));
    }
  }
  GaugeVec vec;
  try {
    vec.family = &prometheus::BuildGauge().Name(name).Help(help).Register(*d.registry);
  } catch (const std::exception& e) {
    programmingError(fmt::format("gauge {} cannot be registered: {}", name, e.what()));
  }
  vec.labels = std::move(labelNames);
  // Copies share this mutex through the pointer, so the table's entry and the returned handles
  // lock the same one.
  vec.mu = std::make_shared<std::mutex>();
  d.vectors.emplace(name, vec);
  return vec;
}

void UpdateGauge(const GaugeVec& vec, std::optional<double> value, std::vector<std::string> labelValues) {
  if (vec.family == nullptr || vec.mu == nullptr) programmingError("update of an unregistered gauge vector");
  if (labelValues.size() != vec.labels.size()) {
    programmingError(fmt::format("gauge {} has {} labels {}, got {} label values {}", vec.family->GetName(),
                                 vec.labels.size(), vec.labels, labelValues.size(), labelValues));
  }
  prometheus::Labels labels;
  for (size_t i = 0; i < labelValues.size(); ++i) labels.emplace(vec.labels[i], std::move(labelValues[i]));

  std::lock_guard lock(*vec.mu);
  if (value) {
    vec.family->Add(labels).Set(*value);
  } else if (vec.family->Has(labels)) {
    // Remove needs the gauge's address, and Add returns the existing gauge for labels already
    // present. Checking Has first avoids creating a series only to delete it.
    vec.family->Remove(&vec.family->Add(labels));
  }
}

// Plain doubles always fill the optional, so a zero current is written as 0 and no series is
// removed. The lock is taken per value, not across the four.
void UpdateCurrent(const GaugeVec& vec, const std::string& label, const CurrentValues& current) {
  UpdateGauge(vec, current.Total, {label, "total"});
  UpdateGauge(vec, current.L1, {label, "l1"});
  UpdateGauge(vec, current.L2, {label, "l2"});
  UpdateGauge(vec, current.L3, {label, "l3"});
}

// Sets 16 series, four parts under each of four labels, so vec needs exactly two label names.
void UpdateGraphStateMetrics(const GaugeVec& vec, const CurrentValues& consumed,
                             const CurrentValues& consumedOther, const CurrentValues& producedGreen,
                             const CurrentValues& producedOther) {
  UpdateCurrent(vec, "consumed", consumed);
  UpdateCurrent(vec, "consumed_other", consumedOther);
  UpdateCurrent(vec, "produced_green", producedGreen);
  UpdateCurrent(vec, "produced_other", producedOther);
}

}  // namespace loadwarden::metrics
